#include "base/json_string.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "base/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace base {
namespace {

constexpr auto kJsonEscaped = [] {
  std::array<bool, 256> t{};
  for (std::size_t c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

// The first byte at or after `i` that JSON escapes, or the end.
std::size_t next_escaped(std::string_view text, std::size_t i) {
#include "base/utf8.h"

#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), last_control = _mm_set1_epi8(0x1F);
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v);
    const __m128i hit = _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (const int mask = _mm_movemask_epi8(hit)) return i + std::size_t(std::countr_zero(unsigned(mask)));
  }
#endif
  while (i < text.size() && !kJsonEscaped[static_cast<unsigned char>(text[i])]) ++i;
  return i;
}

// The length of `text`'s JSON form, quotes included.
std::size_t json_string_length(std::string_view text) {
  std::size_t length = 2;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t run = next_escaped(text, i);
    length += run - i;
    if (run == text.size()) break;
    const char c = text[run];
    length += c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t' ? 2 : 6;
    i = run + 1;
  }
  return length;
}

}  // namespace

// Runs that need no escape are found 16 bytes at a time and copied whole, into room made once
// for the longest form: agent output streams through here line by line. Where the room left is
// short of the longest form, the exact length is counted first, so that a text that fits the room
// a caller reserved is not moved to a new one.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t at = out.size();
  std::size_t most = text.size() * 6 + 2;
  if (out.capacity() - at < most) {
    most = json_string_length(text);
    if (out.capacity() - at < most) out.reserve(std::max(out.capacity() * 2, at + most));
  }
  out.resize_and_overwrite(at + most, [&](char* start, std::size_t) {
    char* p = start + at;
    *p++ = '"';
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t run = next_escaped(text, i);
      std::memcpy(p, text.data() + i, run - i);
      p += run - i;
      if (run == text.size()) break;
      const auto c = static_cast<unsigned char>(text[run]);
      i = run + 1;
      *p++ = '\\';
      switch (c) {
        case '"': *p++ = '"'; break;
        case '\\': *p++ = '\\'; break;
        case '\b': *p++ = 'b'; break;
        case '\f': *p++ = 'f'; break;
        case '\n': *p++ = 'n'; break;
        case '\r': *p++ = 'r'; break;
        case '\t': *p++ = 't'; break;
        default:
          *p++ = 'u';
          *p++ = '0';
          *p++ = '0';
          *p++ = kHex[c >> 4];
          *p++ = kHex[c & 0xF];
      }
    }
    *p++ = '"';
    return std::size_t(p - start);
  });
}

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

void append_json_string_lossy(std::string& out, std::string_view text) {
  if (is_valid_utf8(text)) {
    append_json_string(out, text);
  } else {
    append_json_string(out, utf8_lossy(text));
  }
}

}  // namespace base
