// base::debug_quoted: the quoted form reads back to the bytes it was made of, and holds no raw
// control character.
#include <charconv>

#include "base/debug_quoted.h"
#include "base/utf8.h"
#include "fuzz_check.h"

namespace {

// The inverse of the quoted form: the escapes it writes, and nothing else.
std::string unquote(std::string_view quoted) {
  // The size test comes first: front() needs a non-empty view, and a lone quote would otherwise
  // pass as both the opening and the closing one.
  fuzz::check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', "not in double quotes", quoted);
  quoted = quoted.substr(1, quoted.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    char c = quoted[i];
    fuzz::check(c != '"', "an unescaped quote inside", quoted);
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // Steps onto the escape letter, so an escaped quote or backslash never reaches the checks at
    // the top of the loop.
    fuzz::check(++i < quoted.size(), "a trailing backslash", quoted);
    switch (quoted[i]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case '0': out.push_back('\0'); break;
      case 'x': {
        fuzz::check(i + 2 < quoted.size(), "a short \\x escape", quoted);
        unsigned value = 0;
        auto r = std::from_chars(quoted.data() + i + 1, quoted.data() + i + 3, value, 16);
        // from_chars stops without error at the first non-hex character, so the end pointer must
        // show that both digits were read.
        fuzz::check(r.ec == std::errc() && r.ptr == quoted.data() + i + 3, "a bad \\x escape", quoted);
        out.push_back(char(value));
        i += 2;
        break;
      }
      case 'u': {
        auto close = quoted.find('}', i);
        fuzz::check(i + 1 < quoted.size() && quoted[i + 1] == '{' && close != std::string_view::npos,
                    "a bad \\u escape", quoted);
        std::uint32_t value = 0;
        auto r = std::from_chars(quoted.data() + i + 2, quoted.data() + close, value, 16);
        // Empty braces fail here too, since from_chars reports an error when it finds no digits.
        fuzz::check(r.ec == std::errc() && r.ptr == quoted.data() + close, "a bad \\u number", quoted);
        base::append_utf8(out, char32_t(value));
        i = close;
        break;
      }
      default: fuzz::fail("an unknown escape", quoted);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  const std::string quoted = base::debug_quoted(bytes);
  fuzz::check(base::is_valid_utf8(quoted), "the quoted form is not UTF-8", bytes);
  // Read as unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and fail the
  // comparison.
  for (unsigned char c : quoted) fuzz::check(c >= 0x20 && c != 0x7F, "a raw control character", bytes);
  fuzz::check(unquote(quoted) == bytes, "the quoted form does not read back", bytes);
  return 0;
}
