/*
 * Turns a terminal's raw byte stream into plain text lines and serves numbered excerpts of them.
 * feed() decodes UTF-8 and passes each character to feed_char(), a state machine that writes
 * printable text through put(), hands complete CSI sequences to run_csi() and swallows other
 * escapes. All of them share the current line and cursor column, and finish() moves that line into
 * a bounded list. Decoder and escape state outlive a call, so output may be split anywhere but
 * must be fed in order. snapshot() copies the text out, and read() then works on that copy alone.
 */
#include "terminals/internal/terminal_buffer.h"

#include <algorithm>
#include <limits>

#include "base/ascii.h"
#include "base/unicode_text.h"
#include "base/utf8.h"
#include "terminals/internal/redaction.h"

namespace terminals {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The decimal first parameter: an optional "+", then digits only, no overflow.
std::optional<std::size_t> parse_first_param(std::string_view params) {
  auto semi = params.find(';');
  std::string_view first = params.substr(0, semi);
  if (!first.empty() && first.front() == '+') first.remove_prefix(1);
  if (first.empty()) return std::nullopt;
  std::size_t value = 0;
  for (char c : first) {
    if (c < '0' || c > '9') return std::nullopt;
    std::size_t digit = std::size_t(c - '0');
    // Tests before multiplying, so value * 10 + digit cannot wrap; a number too large counts as no
    // parameter.
    if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::string finish_line(std::u32string_view chars) {
  std::size_t end = chars.size();
  while (end > 0 && base::is_unicode_white_space(chars[end - 1])) --end;
  std::string out;
  out.reserve(end);
  for (std::size_t i = 0; i < end; ++i) base::append_utf8(out, chars[i]);
  return out;
}

// put() never grows the line past kMaxColumns, so this one allocation serves.
TerminalBuffer::TerminalBuffer() { current_line_.reserve(kMaxColumns); }

void TerminalBuffer::feed(std::string_view bytes) {
  std::string joined;
  std::string_view data = bytes;
  if (!pending_utf8_.empty()) {
    // The tail is moved into a local because `data` views it while pending_utf8_ may be assigned
    // again below.
    joined = std::move(pending_utf8_);
    pending_utf8_.clear();
    joined.append(bytes);
    data = joined;
  }
  std::size_t at = 0;
  while (at < data.size()) {
    const auto b = static_cast<unsigned char>(data[at]);
    if (b < 0x80) {
      feed_char(char32_t(b));
      ++at;
      continue;
    }
    auto step = base::decode_utf8_step(data, at);
    // Length 0 means the sequence is still incomplete at the end of the data; its bytes wait for
    // the next call.
    if (step.length == 0) {
      pending_utf8_.assign(data.substr(at));
      return;
    }
    feed_char(step.scalar.value_or(kReplacement));
    at += step.length;
  }
}

// Overwrites at the cursor, first filling with spaces any gap left by a cursor move past the
// line's end. At kMaxColumns characters are dropped, not wrapped.
void TerminalBuffer::put(char32_t ch) {
  if (column_ >= kMaxColumns) return;
  if (current_line_.size() < column_) current_line_.resize(column_, U' ');
  if (column_ < current_line_.size()) {
    current_line_[column_] = ch;
  } else {
    current_line_.push_back(ch);
  }
  ++column_;
}

void TerminalBuffer::finish() {
  // Dropped lines are counted so that the numbers of the remaining ones do not shift.
  if (lines_.size() >= kMaxLines) {
    lines_.pop_front();
    ++dropped_lines_;
  }
  lines_.push_back(finish_line(current_line_));
  current_line_.clear();
  column_ = 0;
}

void TerminalBuffer::feed_char(char32_t ch) {
  switch (escape_state_) {
    case EscapeState::Normal:
      // Control characters, DEL and the 0x80 to 0x9F range never reach the line.
      if (ch >= 0x20 && ch != 0x7F && !(ch >= 0x80 && ch <= 0x9F)) return put(ch);
      switch (ch) {
        case 0x08:
          if (column_ > 0) --column_;
          return;
        case 0x09: {
          if (column_ >= kMaxColumns) return;
          // The next multiple of 8: column 10 gives 8 + 8 = 16. The spaces overwrite what they
          // pass over.
          const std::size_t target = (column_ & ~std::size_t(7)) + 8;
          while (column_ < target && column_ < kMaxColumns) put(U' ');
          return;
        }
        case 0x0A: return finish();
        // Keeps the text, so later characters overwrite it: "abc", return, "X" leaves "Xbc".
        case 0x0D: column_ = 0; return;
        case 0x1B: escape_state_ = EscapeState::Escape; return;
        default: return;
      }
    case EscapeState::Escape:
      switch (ch) {
        case '#':
        case '%':
        case '(':
        case ')':
        case '*':
        case '+': escape_state_ = EscapeState::EscapeIntermediate; return;
        case 'P':
        case 'X':
        case ']':
        case '^':
        case '_': escape_state_ = EscapeState::ControlString; return;
        case '[':
          escape_state_ = EscapeState::Csi;
          csi_params_.clear();
          return;
        default: escape_state_ = EscapeState::Normal; return;
      }
    // Swallows the one character that follows, such as the "B" of ESC ( B.
    case EscapeState::EscapeIntermediate: escape_state_ = EscapeState::Normal; return;
    case EscapeState::Csi:
      if (ch >= 0x40 && ch <= 0x7E) {
        escape_state_ = EscapeState::Normal;
        return run_csi(ch);
      }
      // Bounds what a sequence without a final character can hold.
      if (csi_params_.size() < kMaxCsiParams) {
        base::append_utf8(csi_params_, ch);
      } else {
        escape_state_ = EscapeState::Normal;
        csi_params_.clear();
      }
      return;
    case EscapeState::ControlString:
      if (ch == 0x07) escape_state_ = EscapeState::Normal;
      if (ch == 0x1B) escape_state_ = EscapeState::ControlStringEscape;
      return;
    case EscapeState::ControlStringEscape:
      escape_state_ = ch == '\\' ? EscapeState::Normal : EscapeState::ControlString;
      return;
  }
}

void TerminalBuffer::run_csi(char32_t final_char) {
  std::string params = std::move(csi_params_);
  csi_params_.clear();
  // Private sequences such as "?25h" do not edit the line.
  if (!params.empty() && (params[0] == '<' || params[0] == '=' || params[0] == '>' || params[0] == '?')) return;
  const auto parsed = parse_first_param(params);
  // Moves and deletions treat a missing, malformed or zero count as 1; G and K look at `parsed`
  // itself.
  const std::size_t n = (!parsed || *parsed == 0) ? 1 : *parsed;
  const std::size_t len = current_line_.size();
  switch (final_char) {
    // Compares with the room left, since column_ + n could overflow.
    case 'C': column_ = n >= kMaxColumns - std::min(column_, kMaxColumns) ? kMaxColumns : column_ + n; return;
    case 'D': column_ -= std::min(n, column_); return;
    case 'G': column_ = parsed ? std::min(*parsed == 0 ? 0 : *parsed - 1, kMaxColumns) : 0; return;
    case 'K':
      // With "hello" and the cursor at column 2, mode 1 blanks through the cursor ("   lo") and
      // mode 0 leaves "he". The cursor stays put in each mode.
      if (parsed && *parsed == 1) {
        std::fill_n(current_line_.begin(), std::min(len, column_ + 1), U' ');
      } else if (parsed && *parsed >= 2) {
        current_line_.clear();
      } else if (len > column_) {
        current_line_.resize(column_);
      }
      return;
    case 'P':
      if (column_ < len) {
        const std::size_t end = n >= len - column_ ? len : column_ + n;
        current_line_.erase(column_, end - column_);
      }
      return;
    default: return;
  }
}

TerminalSnapshot TerminalBuffer::snapshot() const {
  TerminalSnapshot snap;
  snap.lines.reserve(lines_.size() + 1);
  snap.lines.assign(lines_.begin(), lines_.end());
  if (!current_line_.empty()) {
    // An unfinished line that trims to nothing is left out.
    if (auto text = finish_line(current_line_); !text.empty()) snap.lines.push_back(std::move(text));
  }
  snap.dropped_lines = dropped_lines_;
  return snap;
}

std::size_t TerminalBuffer::buffered_line_count() const { return lines_.size() + (current_line_.empty() ? 0 : 1); }

TerminalExcerpt TerminalSnapshot::read(std::uint32_t limit, const std::optional<std::string>& grep) const {
  const std::size_t wanted = limit == 0 ? 1 : std::min<std::size_t>(limit, kMaxReadLines);
  // Matching and output both use this copy after redact_lines(), so a search sees the same text
  // the caller gets.
  std::vector<std::string> redacted = lines;
  TerminalExcerpt out;
  out.redacted_lines = redact_lines(redacted);
  const std::size_t k = redacted.size();
  out.last_line = dropped_lines + k;
  out.buffered_lines = k;

  if (grep && !grep->empty()) {
    const std::string needle = base::unicode_lower(*grep);
    std::vector<bool> matching(k, false), shown(k, false);
    std::size_t matches = 0;
    for (std::size_t i = 0; i < k; ++i) {
      if (base::unicode_lower(redacted[i]).find(needle) == std::string::npos) continue;
      matching[i] = true;
      ++matches;
      const std::size_t from = i >= kGrepContext ? i - kGrepContext : 0;
      // k - 1 cannot wrap, as the loop body needs k > 0.
      const std::size_t to = std::min(i + kGrepContext, k - 1);
      for (std::size_t j = from; j <= to; ++j) shown[j] = true;
    }
    std::vector<std::string> output;
    std::optional<std::size_t> previous;
    for (std::size_t i = 0; i < k; ++i) {
      if (!shown[i]) continue;
      // Marks a gap between groups; these separators count towards the limit too.
      if (previous && i > *previous + 1) output.emplace_back("--");
      output.push_back(std::to_string(dropped_lines + i + 1) + (matching[i] ? ":" : "-") + redacted[i]);
      previous = i;
    }
    // Keeps the newest output, while `matches` still counts the matches cut off.
    out.truncated = output.size() > wanted;
    const std::size_t start = output.size() > wanted ? output.size() - wanted : 0;
    out.lines.assign(std::make_move_iterator(output.begin() + std::ptrdiff_t(start)),
                     std::make_move_iterator(output.end()));
    out.matches = matches;
    out.first_line = dropped_lines + 1;
    return out;
  }

  const std::size_t start = k > wanted ? k - wanted : 0;
  out.lines.assign(std::make_move_iterator(redacted.begin() + std::ptrdiff_t(start)),
                   std::make_move_iterator(redacted.end()));
  out.first_line = dropped_lines + 1 + start;
  out.truncated = k > wanted;
  return out;
}

}  // namespace terminals
