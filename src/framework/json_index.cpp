/*
 * Checks JSON text in a single forward pass and hands out views of its parts instead of building a
 * document. One scanner holds the cursor and the first fault; the free functions and
 * JsonIndex::scan differ in where they start it and in whether they demand that the text ends
 * after the value. For an object at the top, each member's decoded name is stored with the raw
 * span of its value. Those spans point into the caller's text, so that text must stay alive and
 * unchanged while they are used.
 */
#include "framework/json_index.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <set>
#include <system_error>

#include "base/utf8.h"

namespace framework {
namespace {

// A cursor p_ moves from begin_ to end_, and each reading step returns false on a fault and leaves
// the reason in error_. Callers must stop at the first false, because the cursor then stands
// wherever the fault was noticed. A scanner reads one text and is then discarded.
class Scanner {
 public:
  Scanner(std::string_view t, const JsonScanOptions& options)
      : p_(t.data()),
        begin_(t.data()),
        end_(t.data() + t.size()),
        max_depth_(options.max_depth),
        check_utf8_(options.check_utf8),
        check_range_(options.check_range),
        refuse_duplicates_(options.duplicate_keys == DuplicateKeys::Refuse) {}

  bool fail(const char* why, JsonScanError::Kind kind = JsonScanError::Kind::Syntax) {
    // The first fault wins, so an outer step that fails afterwards cannot replace the precise
    // reason. The offset comes from p_, which is why some callers move the cursor back before
    // failing.
    if (error_.reason.empty()) {
      error_.kind = kind;
      error_.reason = std::string(why) + " at byte " + std::to_string(p_ - begin_);
    }
    return false;
  }
  bool fail_utf8() { return fail("invalid UTF-8", JsonScanError::Kind::Encoding); }
  bool fail_depth() {
    return fail(("JSON nested deeper than " + std::to_string(max_depth_) + " levels").c_str(),
                JsonScanError::Kind::Depth);
  }
  JsonScanError take_error() { return std::move(error_); }

  void ws() {
    const char* p = p_;
    while (p < end_ && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    p_ = p;
  }
  bool at_end() const { return p_ >= end_; }
  const char* pos() const { return p_; }

  bool hex4(std::uint32_t& v) {
    // Checked once for all four digits, so the loop can read without testing the end.
    if (end_ - p_ < 4) return fail("truncated \\u escape");
    v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= std::uint32_t(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= std::uint32_t(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= std::uint32_t(c - 'A' + 10);
      else
        return fail("invalid \\u escape");
    }
    return true;
  }

  // Whether none of the 8 bytes in `x` is a quote, a backslash, a control character or past
  // ASCII: such a run needs no look byte by byte.
  static bool plain8(std::uint64_t x) {
    // Tests eight bytes at once. XOR turns a sought character into a zero byte, and subtracting
    // one from zero sets its top bit; in the same way 0x1F - 0x20 wraps to 0xFF, while a space
    // gives 0. Or-ing in x itself flags bytes from 0x80 up. A borrow can mark a neighbour wrongly,
    // but only when another byte was a real hit, so a zero result is exact.
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    const std::uint64_t quote = x ^ (kOnes * '"');
    const std::uint64_t backslash = x ^ (kOnes * '\\');
    const std::uint64_t flagged =
        ((x - kOnes * 0x20) & ~x) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | x;
    return (flagged & kHigh) == 0;
  }

  // A string starting at '"'; when `out` is given, its decoded text.
  bool string(std::string* out) {
    ++p_;  // opening quote
    // Start of the plain bytes not yet copied to out. They are appended in one piece at the next
    // escape or at the closing quote, so run must be reset after each escape.
    const char* run = p_;
    while (true) {
      // memcpy reads the word without needing alignment. Once a block holds a special byte, or
      // fewer than eight bytes are left, the code below takes over byte by byte.
      for (std::uint64_t x = 0; end_ - p_ >= 8 && (std::memcpy(&x, p_, 8), plain8(x));) p_ += 8;
      if (p_ >= end_) return fail("unterminated string");
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (out) out->append(run, p_);
        ++p_;
        return true;
      }
      if (c < 0x20) return fail("control character in string");
      if (c == '\\') {
        if (out) out->append(run, p_);
        ++p_;
        if (p_ >= end_) return fail("unterminated string");
        char e = *p_++;
        char plain = 0;
        switch (e) {
          case '"': plain = '"'; break;
          case '\\': plain = '\\'; break;
          case '/': plain = '/'; break;
          case 'b': plain = '\b'; break;
          case 'f': plain = '\f'; break;
          case 'n': plain = '\n'; break;
          case 'r': plain = '\r'; break;
          case 't': plain = '\t'; break;
          case 'u': {
            std::uint32_t cp = 0;
            if (!hex4(cp)) return false;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return fail("lone surrogate");
              p_ += 2;
              std::uint32_t lo = 0;
              if (!hex4(lo)) return false;
              if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone surrogate");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
              return fail("lone surrogate");
            }
            if (out) base::append_utf8(*out, cp);
            break;
          }
          default: return fail("invalid escape");
        }
        if (plain && out) *out += plain;
        run = p_;
        continue;
      }
      if (c < 0x80 || !check_utf8_) {
        ++p_;
        continue;
      }
      // UTF-8 sequence check.
      int len = 0;
      std::uint32_t cp = 0;
      if ((c & 0xE0) == 0xC0)
        len = 2, cp = c & 0x1F;
      else if ((c & 0xF0) == 0xE0)
        len = 3, cp = c & 0x0F;
      else if ((c & 0xF8) == 0xF0)
        len = 4, cp = c & 0x07;
      else
        return fail_utf8();
      // The lead byte fixes the length, so the whole sequence must be present before its following
      // bytes are read.
      if (end_ - p_ < len) return fail_utf8();
      for (int i = 1; i < len; ++i) {
        unsigned char cc = static_cast<unsigned char>(p_[i]);
        if ((cc & 0xC0) != 0x80) return fail_utf8();
        cp = (cp << 6) | (cc & 0x3F);
      }
      // Refuses code points written longer than needed, such as C0 80, which decodes to 0 but uses
      // two bytes, as well as surrogates and values above 0x10FFFF.
      if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
          (cp >= 0xD800 && cp <= 0xDFFF))
        return fail_utf8();
      p_ += len;
    }
  }

  bool digits() {
    const char* p = p_;
    while (p < end_ && is_digit(*p)) ++p;
    const bool any = p > p_;
    p_ = p;
    return any;
  }
  static bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

  bool number() {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ >= end_) return fail("invalid number");
    // A leading zero stands alone. In 012 the number ends after the 0, and the 1 is left for the
    // caller to refuse as a misplaced character.
    if (*p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return fail("invalid number");
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return fail("invalid number");
    }
    bool exponent = false;
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return fail("invalid number");
      exponent = true;
    }
    if (check_range_ && !in_range(start, exponent)) {
      // Moves back so that the reported offset is the number's first byte, not the one after it.
      p_ = start;
      return fail("number out of range", JsonScanError::Kind::Range);
    }
    return true;
  }

  // A number beyond the range of a double is refused, as the parsers that read the value later do
  // (nlohmann fails on it), so a text the scan passed always parses. Only a long number or one
  // with an exponent can be that large; one too small to represent reads as zero and is valid.
  bool in_range(const char* start, bool exponent) const {
    // Fewer than 300 characters without an exponent stay below 1e300, well inside a double, so the
    // common case skips the conversion.
    if (!exponent && p_ - start < 300) return true;
    double value = 0;
    if (std::from_chars(start, p_, value).ec != std::errc::result_out_of_range) return true;
    // from_chars gives the same error for too large and too small. The sign of the order tells
    // them apart: 1e400 gives 400 and is refused, 1e-400 gives -400 and passes.
    return decimal_order(start) < 0;
  }

  // The power of ten of the number's leading non-zero digit, saturated; only its sign is used.
  std::int64_t decimal_order(const char* p) const {
    // The cap keeps e * 10 plus a digit far from overflowing, however many digits the exponent
    // has.
    constexpr std::int64_t kCap = std::int64_t(1) << 40;
    if (*p == '-') ++p;
    std::int64_t order = 0;
    while (p < p_ && *p == '0') ++p;
    const char* integer = p;
    while (p < p_ && is_digit(*p)) ++p;
    if (p > integer) {
      order = std::min<std::int64_t>(p - integer - 1, kCap);
    } else if (p < p_ && *p == '.') {
      ++p;
      const char* zeros = p;
      while (p < p_ && *p == '0') ++p;
      // For 0.001e5 there are two zeros after the point, so the order is -3, and adding the
      // exponent gives 2.
      order = -std::min<std::int64_t>(p - zeros + 1, kCap);
    }
    while (p < p_ && *p != 'e' && *p != 'E') ++p;
    if (p == p_) return order;
    ++p;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    std::int64_t e = 0;
    for (; p < p_; ++p) e = std::min(e * 10 + (*p - '0'), kCap);
    return order + (negative ? -e : e);
  }

  bool literal(std::string_view word) {
    // substr shortens itself at the end of the text, so a cut-off word such as tru compares
    // unequal without reading further.
    if (std::string_view(p_, std::size_t(end_ - p_)).substr(0, word.size()) != word) return fail("invalid literal");
    p_ += word.size();
    return true;
  }

  bool scalar() {
    // The cursor must be on a byte of the text; value() tests for the end first.
    switch (*p_) {
      case '"': return string(nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number();
        return fail("unexpected character");
    }
  }

  // One whole value inside `outer` open containers, iteratively: the depth limit is for the
  // code that walks the value later, not for this scan.
  bool value(std::size_t outer = 0) {
    // The open containers, innermost last. Keeping them here instead of recursing means deep input
    // uses heap, not call stack.
    std::vector<char> stack;  // '{' or '['
    while (true) {
      ws();
      if (p_ >= end_) return fail("unexpected end of input");
      char c = *p_;
      if (c == '{' || c == '[') {
        // Tested before the container is opened: with a limit of 128, the 129th one open at once
        // fails. The containers the caller has already entered count through outer.
        if (outer + stack.size() >= max_depth_) return fail_depth();
        ++p_;
        ws();
        if (p_ < end_ && *p_ == (c == '{' ? '}' : ']')) {
          ++p_;
        } else {
          stack.push_back(c);
          if (c == '{') {
            // Pushed only for an object that has members, in step with its '{' on the stack; an
            // empty object was closed above and needs no set.
            if (refuse_duplicates_) names_.emplace_back();
            if (!member_key()) return false;
          }
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // After a value: close containers or move to the next element.
      while (true) {
        if (stack.empty()) return true;
        ws();
        if (p_ >= end_) return fail("unexpected end of input");
        char top = stack.back();
        if (*p_ == ',') {
          ++p_;
          if (top == '{') {
            ws();
            if (!member_key()) return false;
          } else if (p_ < end_ && is_digit(*p_)) {
            // The next number of an array (a byte array has millions) needs no dispatch.
            if (!number()) return false;
            continue;
          }
          // Back to the outer loop, which demands a value. That is how [1,] fails: the ']' is no
          // valid start of one.
          break;
        }
        if (*p_ == (top == '{' ? '}' : ']')) {
          ++p_;
          stack.pop_back();
          if (top == '{' && refuse_duplicates_) names_.pop_back();
          continue;
        }
        return fail(top == '{' ? "expected ',' or '}'" : "expected ',' or ']'");
      }
    }
  }

  // `"key" :` inside an object (the innermost of names_ when duplicates are refused).
  bool member_key(std::string* key = nullptr) {
    ws();
    if (p_ >= end_ || *p_ != '"') return fail("expected member name");
    const char* at = p_;
    std::string name;
    if (!key && refuse_duplicates_) key = &name;
    if (!string(key)) return false;
    if (refuse_duplicates_ && !names_.back().insert(*key).second) {
      // Moves back to the opening quote so that the offset points at the second name.
      p_ = at;
      return fail(("duplicate key \"" + *key + "\"").c_str());
    }
    ws();
    if (p_ >= end_ || *p_ != ':') return fail("expected ':'");
    ++p_;
    return true;
  }

  // The top-level object, recording each member's value span.
  bool top_object(std::vector<std::pair<std::string, std::string_view>>& members) {
    // The top object is opened here and not in value(), so it needs its own depth check and is
    // passed on below as one outer container.
    if (max_depth_ == 0) return fail_depth();
    ++p_;  // '{'
    if (refuse_duplicates_) names_.emplace_back();
    ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    while (true) {
      std::string key;
      if (!member_key(&key)) return false;
      ws();
      const char* start = p_;
      if (!value(1)) {
        // Set only for a fault inside a member's value. A bad name, or a fault between members,
        // leaves it empty.
        error_.member = std::move(key);
        return false;
      }
      members.emplace_back(std::move(key), std::string_view(start, std::size_t(p_ - start)));
      ws();
      if (p_ >= end_) return fail("unexpected end of input");
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      return fail("expected ',' or '}'");
    }
  }

 private:
  const char* p_;
  const char* begin_;
  const char* end_;
  std::size_t max_depth_;
  bool check_utf8_;
  bool check_range_;
  bool refuse_duplicates_;
  // The member names seen so far in each object open at once, when duplicates are refused.
  std::vector<std::set<std::string>> names_;
  JsonScanError error_;
};

}  // namespace

std::expected<JsonIndex, JsonScanError> JsonIndex::scan(std::string_view text, const JsonScanOptions& options) {
  Scanner s(text, options);
  JsonIndex index;
  s.ws();
  // Just an object takes the path that records members; any other value is only checked, and the
  // index stays empty.
  bool ok = s.at_end() ? s.fail("unexpected end of input")
                       : (*s.pos() == '{' ? (index.is_object_ = true, s.top_object(index.members_)) : s.value());
  if (ok) {
    s.ws();
    if (!s.at_end()) ok = s.fail("trailing characters");
  }
  if (!ok) return std::unexpected(s.take_error());
  return index;
}

std::optional<std::string_view> JsonIndex::member(std::string_view key) const {
  // Repeats are all kept in members_, so searching from the back finds the last one. Each lookup
  // walks the list.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == key) return it->second;
  }
  return std::nullopt;
}

bool validate_json(std::string_view text, std::string* error) {
  auto index = JsonIndex::scan(text);
  if (!index && error) *error = std::move(index.error().reason);
  return index.has_value();
}

std::optional<std::size_t> json_value_length(std::string_view text) {
  Scanner s(text, {});
  // What follows the value is not looked at: for " 12 ,3" the result is 3, the leading space and
  // two digits.
  if (!s.value()) return std::nullopt;
  return std::size_t(s.pos() - text.data());
}

std::optional<std::string> json_string_value(std::string_view text) {
  // string() steps over its first byte without checking it, so the quote must be made sure of
  // here.
  if (text.empty() || text.front() != '"') return std::nullopt;
  Scanner s(text, {});
  std::string out;
  // Decoding never lengthens a string, so this one reservation is enough.
  out.reserve(text.size() - 1);
  if (!s.string(&out) || !s.at_end()) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string_view>> json_array_elements(std::string_view text) {
  std::size_t at = 0;
  auto skip_ws = [&] {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  };
  skip_ws();
  if (at >= text.size() || text[at] != '[') return std::nullopt;
  ++at;
  skip_ws();
  std::vector<std::string_view> out;
  if (at < text.size() && text[at] == ']') {
    ++at;
  } else {
    for (;;) {
      // json_value_length would count leading white space, so it is skipped first to keep the
      // element's view tight.
      skip_ws();
      // Each element gets a fresh scanner, so its depth is counted from the element itself,
      // without the array around it.
      auto length = json_value_length(text.substr(at));
      if (!length) return std::nullopt;
      out.push_back(text.substr(at, *length));
      at += *length;
      skip_ws();
      if (at >= text.size()) return std::nullopt;
      const char c = text[at++];
      if (c == ']') break;
      if (c != ',') return std::nullopt;
    }
  }
  skip_ws();
  if (at != text.size()) return std::nullopt;
  return out;
}

}  // namespace framework
