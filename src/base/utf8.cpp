#include "base/utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace base {
namespace {

bool in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// The end of the run of valid scalars that starts at `at`; ASCII costs one comparison a byte.
std::size_t valid_run_end(std::string_view s, std::size_t at) {
  while (at < s.size()) {
    // Eight ASCII bytes at a time: long valid texts are mostly ASCII.
    std::uint64_t word;
    if (s.size() - at >= sizeof word) {
      std::memcpy(&word, s.data() + at, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        at += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[at]) < 0x80) {
      ++at;
      continue;
    }
    const Utf8Step step = decode_utf8_step(s, at);
    if (!step.scalar) break;
    at += step.length;
  }
  return at;
}

}  // namespace

bool is_valid_utf8(std::string_view s) { return valid_run_end(s, 0) == s.size(); }

std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  for (std::size_t at = 0; at < s.size();) {
    const std::size_t run = valid_run_end(s, at);
    out.append(s.substr(at, run - at));
    at = run;
    if (at == s.size()) break;
    // The maximal valid prefix counts as one bad sequence, also when the text ends inside it.
    const Utf8Step step = decode_utf8_step(s, at);
    out += kReplacement;
    at = step.length == 0 ? s.size() : at + step.length;
  }
  return out;
}

Utf8Step decode_utf8_step(std::string_view bytes, std::size_t at) {
  const auto b0 = static_cast<unsigned char>(bytes[at]);
  if (b0 < 0x80) return {char32_t(b0), 1};
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  char32_t cp = 0;
  if (in(b0, 0xC2, 0xDF)) {
    need = 1, cp = b0 & 0x1F;
  } else if (in(b0, 0xE0, 0xEF)) {
    need = 2, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (in(b0, 0xF0, 0xF4)) {
    need = 3, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {std::nullopt, 1};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (at + k >= bytes.size()) return {std::nullopt, 0};
    const auto b = static_cast<unsigned char>(bytes[at + k]);
    if (!in(b, k == 1 ? lo : 0x80, k == 1 ? hi : 0xBF)) return {std::nullopt, k};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1};
}

void append_utf8(std::string& out, char32_t ch) {
  if (ch < 0x80) {
    out += char(ch);
  } else if (ch < 0x800) {
    out += char(0xC0 | (ch >> 6));
    out += char(0x80 | (ch & 0x3F));
  } else if (ch < 0x10000) {
    out += char(0xE0 | (ch >> 12));
    out += char(0x80 | ((ch >> 6) & 0x3F));
    out += char(0x80 | (ch & 0x3F));
  } else {
    out += char(0xF0 | (ch >> 18));
    out += char(0x80 | ((ch >> 12) & 0x3F));
    out += char(0x80 | ((ch >> 6) & 0x3F));
    out += char(0x80 | (ch & 0x3F));
  }
}

std::size_t utf8_scalar_count(std::string_view text) {
  return std::size_t(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool is_unicode_white_space(char32_t ch) {
  return (ch >= 0x09 && ch <= 0x0D) || ch == 0x20 || ch == 0x85 || ch == 0xA0 || ch == 0x1680 ||
         (ch >= 0x2000 && ch <= 0x200A) || ch == 0x2028 || ch == 0x2029 || ch == 0x202F || ch == 0x205F || ch == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto step = decode_utf8_step(text, begin);
    if (!step.scalar || !is_unicode_white_space(*step.scalar)) break;
    begin += step.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // The start of the last sequence: at most three continuation bytes back.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto step = decode_utf8_step(text, start);
    if (!step.scalar || start + step.length != end || !is_unicode_white_space(*step.scalar)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace base
