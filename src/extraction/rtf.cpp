/*
 * Turns RTF into plain text in one forward pass over the bytes. Each step handles a brace, an
 * escape or a plain byte; braces save and restore the group's state, so a skipped group ends at
 * its own closing brace. Text bytes gather in a pending run that is decoded as a whole, while line
 * feeds and Unicode escapes go straight to the output. The pending run must therefore be flushed
 * before such a direct write, or the text would come out in the wrong order. Reading stops early
 * once the output limit is reached.
 */
#include "extraction/internal/rtf.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/utf8.h"
#include "extraction/extract.h"

namespace extraction {
namespace {

bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The match is exact and case-sensitive. These groups hold tables, metadata or embedded data
// rather than running text.
bool starts_destination(std::string_view word) {
  static constexpr std::string_view kSkipped[] = {
      "fonttbl", "filetbl", "colortbl",  "stylesheet",        "info",      "pict",
      "object",  "revtbl",  "listtable", "listoverridetable", "themedata", "datastore"};
  for (std::string_view w : kSkipped)
    if (word == w) return true;
  return false;
}

// The settings that belong to a group: an inner group starts with a copy of the outer one's, and
// its changes vanish at its closing brace.
struct State {
  std::int64_t uc = 1;
  bool skip = false;
};

class RtfReader {
 public:
  RtfReader(std::string_view in, const office_formats::TextLimits& limits) : in_(in), out_(limits.max_chars) {}

  std::string run() && {
    while (pos_ < in_.size() && !out_.full()) step();
    // Text after the last brace or line break is still pending here.
    flush();
    return std::move(out_).take();
  }

 private:
  void step() {
    const unsigned char c = static_cast<unsigned char>(in_[pos_]);
    if (c == '{') {
      flush();
      stack_.push_back(state_);
      // A fallback does not reach across a brace; without the reset, a short one would swallow
      // text of the next group.
      fallback_ = 0;
      ++pos_;
      return;
    }
    if (c == '}') {
      flush();
      if (stack_.empty()) {
        // A closing brace without a partner returns to the defaults instead of popping an empty
        // stack.
        state_ = State{};
      } else {
        state_ = stack_.back();
        stack_.pop_back();
      }
      fallback_ = 0;
      ++pos_;
      return;
    }
    if (c == '\\') {
      escape();
      return;
    }
    ++pos_;
    // Raw line breaks only lay out the RTF source, so they are neither text nor counted as
    // fallback bytes.
    if (state_.skip || c == '\r' || c == '\n') return;
    text_byte(static_cast<char>(c));
  }

  // A text byte or a hexadecimal escape: the fallback of a Unicode escape drops it.
  void text_byte(char b) {
    if (fallback_ > 0) {
      --fallback_;
      return;
    }
    pending_.push_back(b);
  }

  void escape() {
    if (pos_ + 1 >= in_.size()) {  // a trailing backslash
      pos_ = in_.size();
      return;
    }
    const unsigned char next = static_cast<unsigned char>(in_[pos_ + 1]);
    if (next == '\'') {
      // The escape takes four bytes. For \'e4 the digits give 14 * 16 + 4 = 228, which is ä in
      // Windows-1252.
      if (in_.size() - pos_ >= 4) {
        const int hi = hex_value(static_cast<unsigned char>(in_[pos_ + 2]));
        const int lo = hex_value(static_cast<unsigned char>(in_[pos_ + 3]));
        if (hi >= 0 && lo >= 0) {
          pos_ += 4;
          if (!state_.skip) text_byte(static_cast<char>(hi * 16 + lo));
          return;
        }
      }
      pos_ += 2;  // not a byte: what follows is read as ordinary input
      return;
    }
    // Marks the rest of the enclosing group as skipped, whatever control word follows.
    if (next == '*') {
      state_.skip = true;
      pos_ += 2;
      return;
    }
    if (!is_letter(next)) {
      pos_ += 2;
      if (state_.skip) return;
      if (next == '\\' || next == '{' || next == '}') {
        pending_.push_back(static_cast<char>(next));
      } else if (next == '~') {
        pending_.push_back(' ');
      } else if (next == '\r' || next == '\n') {
        line_feed();
      }
      return;
    }
    control_word();
  }

  // Reads the letters, an optional signed number and one delimiting space, then acts on the word.
  // The position moves past all of this first, so every branch, even for an unknown word, leaves
  // the reader behind it.
  void control_word() {
    std::size_t p = pos_ + 1;
    const std::size_t word_start = p;
    while (p < in_.size() && is_letter(static_cast<unsigned char>(in_[p]))) ++p;
    const std::string_view word = in_.substr(word_start, p - word_start);
    const std::size_t number_start = p;
    if (p < in_.size() && in_[p] == '-') ++p;
    const std::size_t digits_start = p;
    while (p < in_.size() && is_digit(static_cast<unsigned char>(in_[p]))) ++p;
    std::optional<std::int64_t> parameter;
    if (p > digits_start) {
      std::int64_t value = 0;
      const char* first = in_.data() + number_start;
      const char* last = in_.data() + p;
      auto [end, ec] = std::from_chars(first, last, value);
      // A number too large for 64 bits leaves the parameter empty, as if none had been written.
      if (ec == std::errc() && end == last) parameter = value;
    }
    // Only one space belongs to the control word; a second one is text.
    if (p < in_.size() && in_[p] == ' ') ++p;
    pos_ = p;

    if (word == "uc") {
      // A missing number means 1, while zero and negative numbers mean that no fallback follows.
      state_.uc = !parameter ? 1 : (*parameter >= 1 ? *parameter : 0);
      return;
    }
    // Handled before the skip check, because the raw bytes may contain braces that would upset the
    // group stack even inside a skipped picture. The jump is capped at the end of the input.
    if (word == "bin") {
      if (parameter && *parameter > 0) {
        const auto left = static_cast<std::uint64_t>(in_.size() - pos_);
        pos_ += static_cast<std::size_t>(std::min<std::uint64_t>(left, static_cast<std::uint64_t>(*parameter)));
      }
      return;
    }
    if (state_.skip) return;
    if (starts_destination(word)) {
      state_.skip = true;
      return;
    }
    if (word == "u") {
      flush();
      if (parameter) {
        std::int64_t v = *parameter;
        // RTF writes values above 32767 as negative 16-bit numbers: -3913 becomes 61623, or
        // U+F0B7.
        if (v < 0) v += 65'536;
        if (v >= 0 && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
          std::string ch;
          base::append_utf8(ch, static_cast<char32_t>(v));
          out_.append(ch);
        }
      }
      fallback_ = state_.uc;
      return;
    }
    if (word == "par" || word == "line" || word == "page" || word == "sect" || word == "row" || word == "nestrow") {
      line_feed();
      return;
    }
    if (word == "tab" || word == "cell" || word == "nestcell") pending_.push_back('\t');
  }

  void line_feed() {
    flush();
    out_.append("\n");
  }

  void flush() {
    if (pending_.empty()) return;
    std::string decoded;
    flush_rtf_bytes(decoded, pending_);
    out_.append(decoded);
  }

  std::string_view in_;
  office_formats::TextSink out_;
  std::size_t pos_ = 0;
  std::string pending_;
  State state_;
  std::vector<State> stack_;
  std::int64_t fallback_ = 0;
};

}  // namespace

// Decodes one run and appends it to the output. A byte order mark at the start of the run picks
// UTF-8 or UTF-16, and anything else is read as Windows-1252: FF FE 41 00 loses its mark and gives
// "A". The run is a view into pending, so the clearing has to come last.
void flush_rtf_bytes(std::string& output, std::string& pending) {
  if (pending.empty()) return;
  const std::string_view run = pending;
  if (run.starts_with("\xEF\xBB\xBF")) {
    output += base::utf8_lossy(run.substr(3));
  } else if (run.starts_with("\xFF\xFE")) {
    output += decode_utf16(run.substr(2), Utf16Order::LittleEndian);
  } else if (run.starts_with("\xFE\xFF")) {
    output += decode_utf16(run.substr(2), Utf16Order::BigEndian);
  } else {
    output += decode_windows_1252(run);
  }
  pending.clear();
}

std::string rtf_text(std::string_view bytes, const office_formats::TextLimits& limits) {
  return RtfReader(bytes, limits).run();
}

}  // namespace extraction

namespace extraction {

base::Result<std::string> rtf_job(const JobInput& input) { return rtf_text(input.bytes, input.limits); }

}  // namespace extraction
