/*
 * Splits content bytes into tokens and groups them into operations, by recursive descent over one
 * cursor that only moves forward. read() is the centre: it skips blanks and comments, chooses a
 * branch by the next byte and calls itself for the inside of arrays and dictionaries. next()
 * gathers operands until a keyword completes the operation, while next_piece() hands out the same
 * tokens singly. Damaged input raises no error: an unclosed string or bracket ends with the
 * content.
 */
#include "office_formats/pdf_content.h"

#include <charconv>

namespace office_formats {
namespace {

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0'; }
bool is_delimiter(char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
         c == '%';
}
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A number as PDF writes it ("12", "-.5", "+3."); nothing for any other word.
bool parse_number(std::string_view word, double& value) {
  if (word.empty()) return false;
  std::string_view digits = word;
  bool negative = false;
  // from_chars takes no leading plus, so the sign comes off first and is applied to the result.
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // A second sign is refused here because from_chars accepts a minus itself and would read "--5"
  // as a number.
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return false;
  double parsed = 0;
  const auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), parsed, std::chars_format::fixed);
  // The whole word must be used up: "1e5" stops after the 1, as the fixed format has no exponent,
  // and so stays a keyword.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return false;
  value = negative ? -parsed : parsed;
  return true;
}

}  // namespace

void ContentLexer::skip_space() {
  while (at_ < in_.size()) {
    if (is_space(in_[at_])) {
      ++at_;
    } else if (in_[at_] == '%') {
      while (at_ < in_.size() && in_[at_] != '\n' && in_[at_] != '\r') ++at_;
    } else {
      break;
    }
  }
}

std::string ContentLexer::regular() {
  const std::size_t start = at_;
  while (at_ < in_.size() && !is_space(in_[at_]) && !is_delimiter(in_[at_])) ++at_;
  return std::string(in_.substr(start, at_ - start));
}

// Starts just past the opening parenthesis. Balanced inner pairs belong to the string, so
// "(a(b)c)" gives a(b)c; escaped parentheses are appended without touching the depth.
void ContentLexer::literal_string(std::string& out) {
  int depth = 1;
  while (at_ < in_.size()) {
    char c = in_[at_++];
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) return;
    } else if (c == '\\' && at_ < in_.size()) {
      c = in_[at_++];
      switch (c) {
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        case 't': c = '\t'; break;
        case 'b': c = '\b'; break;
        case 'f': c = '\f'; break;
        // A backslash before a line end joins the two lines: nothing is appended, and CR LF counts
        // as one line end.
        case '\r':
          if (at_ < in_.size() && in_[at_] == '\n') ++at_;
          continue;
        case '\n': continue;
        default:
          // Up to three octal digits: "\101" gives 64 + 0 + 1 = 65, the letter A. "\777" is 511
          // and is masked to 255.
          if (c >= '0' && c <= '7') {
            int value = c - '0';
            for (int i = 0; i < 2 && at_ < in_.size() && in_[at_] >= '0' && in_[at_] <= '7'; ++i) {
              value = value * 8 + (in_[at_++] - '0');
            }
            c = static_cast<char>(value & 0xFF);
          }
          break;
      }
    }
    out.push_back(c);
  }
}

void ContentLexer::hex_string(std::string& out) {
  int pending = -1;
  while (at_ < in_.size() && in_[at_] != '>') {
    const int digit = hex_value(in_[at_++]);
    if (digit < 0) continue;
    if (pending < 0) {
      pending = digit;
    } else {
      out.push_back(static_cast<char>(pending * 16 + digit));
      pending = -1;
    }
  }
  if (at_ < in_.size()) ++at_;
  // An odd last digit is read as if a 0 followed: <901FA> gives the bytes 90, 1F and A0.
  if (pending >= 0) out.push_back(static_cast<char>(pending * 16));
}

// After "ID": one white-space byte, then the data up to an "EI" that stands alone.
void ContentLexer::skip_inline_image() {
  if (at_ < in_.size() && is_space(in_[at_])) ++at_;
  while (at_ + 1 < in_.size()) {
    if (in_[at_] == 'E' && in_[at_ + 1] == 'I' && (at_ == 0 || is_space(in_[at_ - 1])) &&
        (at_ + 2 == in_.size() || is_space(in_[at_ + 2]) || is_delimiter(in_[at_ + 2]))) {
      at_ += 2;
      return;
    }
    ++at_;
  }
  at_ = in_.size();
}

ContentLexer::Token ContentLexer::read(ContentOperand& operand, std::string& keyword, int depth) {
  skip_space();
  if (at_ >= in_.size()) return Token::End;
  const char c = in_[at_];
  // Callers pass the same operand again and again, also after moving from it, so it must be
  // emptied before each token.
  operand = ContentOperand{};
  if (c == '(') {
    ++at_;
    operand.kind = ContentOperand::Kind::String;
    literal_string(operand.text);
    return Token::Operand;
  }
  if (c == '<') {
    if (at_ + 1 < in_.size() && in_[at_ + 1] == '<') {
      at_ += 2;
      // A dictionary (marked-content properties, inline image keys): read through, kept as Other.
      ContentOperand inner;
      std::string word;
      for (;;) {
        // The depth bounds the recursion, so deeply nested brackets cannot exhaust the stack.
        const Token t = depth < kMaxNesting ? read(inner, word, depth + 1) : Token::End;
        if (t == Token::End || t == Token::Close) break;
      }
      return Token::Operand;
    }
    ++at_;
    operand.kind = ContentOperand::Kind::String;
    hex_string(operand.text);
    return Token::Operand;
  }
  if (c == '>' || c == ']') {
    // Closers are not matched to their openers: whichever bracket is innermost ends at any Close
    // token.
    at_ += (c == '>' && at_ + 1 < in_.size() && in_[at_ + 1] == '>') ? 2u : 1u;
    return Token::Close;
  }
  if (c == '[') {
    ++at_;
    operand.kind = ContentOperand::Kind::Array;
    ContentOperand item;
    std::string word;
    for (;;) {
      const Token t = depth < kMaxNesting ? read(item, word, depth + 1) : Token::End;
      if (t == Token::End || t == Token::Close) break;
      // Items past the bound are still read, so the cursor reaches the closing bracket; keywords
      // inside an array are dropped.
      if (t == Token::Operand && operand.items.size() < kMaxOperands) operand.items.push_back(std::move(item));
    }
    return Token::Operand;
  }
  if (c == '/') {
    ++at_;
    operand.kind = ContentOperand::Kind::Name;
    const std::string raw = regular();
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // "A#42" becomes "AB"; a "#" without two hex digits after it stays as it is.
      if (raw[i] == '#' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 && hex_value(raw[i + 2]) >= 0) {
        operand.text.push_back(static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2])));
        i += 2;
      } else {
        operand.text.push_back(raw[i]);
      }
    }
    return Token::Operand;
  }
  if (c == ')' || c == '{' || c == '}') {
    // The cursor has to move here: regular() stops at a delimiter without consuming it, and the
    // callers' loops would never end.
    ++at_;
    return Token::Operand;  // stray delimiters stand for nothing
  }
  std::string word = regular();
  if (parse_number(word, operand.number)) {
    operand.kind = ContentOperand::Kind::Number;
    return Token::Operand;
  }
  if (word == "true" || word == "false" || word == "null") return Token::Operand;
  keyword = std::move(word);
  return Token::Keyword;
}

ContentLexer::Piece ContentLexer::next_piece(ContentOperand& operand, std::string& keyword) {
  for (;;) {
    switch (read(operand, keyword, 0)) {
      case Token::End: return Piece::End;
      case Token::Close: continue;
      case Token::Operand: return Piece::Operand;
      case Token::Keyword: return Piece::Keyword;
    }
  }
}

bool ContentLexer::next(std::string& op, std::vector<ContentOperand>& operands) {
  operands.clear();
  ContentOperand operand;
  for (;;) {
    std::string keyword;
    switch (read(operand, keyword, 0)) {
      case Token::End: return false;
      case Token::Close: continue;
      case Token::Operand:
        if (operands.size() < kMaxOperands) operands.push_back(std::move(operand));
        continue;
      case Token::Keyword:
        if (keyword == "BI") {
          // Keys and values up to "ID", then the image data.
          for (;;) {
            std::string inner;
            const Token t = read(operand, inner, 0);
            // Content that ends before "ID" still yields the "BI" operation; the call after it
            // returns false.
            if (t == Token::End) break;
            if (t == Token::Keyword && inner == "ID") {
              skip_inline_image();
              break;
            }
          }
          operands.clear();
        }
        op = std::move(keyword);
        return true;
    }
  }
}

}  // namespace office_formats
