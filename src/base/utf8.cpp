#include "base/utf8.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace base {
namespace {

bool in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
constexpr std::uint64_t kLowBits = 0x7F7F7F7F7F7F7F7FULL;
constexpr std::uint64_t kLineFeeds = 0x0A0A0A0A0A0A0A0AULL;

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;

// A 1 in each byte of a word of ASCII bytes that is a line feed: a byte below 0x80 plus 0x7F
// reaches the high bit unless it is zero, and no sum carries into the next byte.
std::uint64_t line_feed_flags(std::uint64_t ascii) { return (~((ascii ^ kLineFeeds) + kLowBits) & kHighBits) >> 7; }
// The sum of the bytes of a word whose bytes sum to less than 256 (one multiply, no popcount
// instruction needed).
std::uint64_t byte_sum(std::uint64_t w) { return (w * kOnes) >> 56; }

struct NoCount {
  void words(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t) {}
  void word(std::uint64_t) {}
  void byte(unsigned char) {}
};

struct LineFeedCount {
  std::uint64_t n = 0;
  void words(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
    n += byte_sum(line_feed_flags(a) + line_feed_flags(b) + line_feed_flags(c) + line_feed_flags(d));
  }
  void word(std::uint64_t w) { n += byte_sum(line_feed_flags(w)); }
  void byte(unsigned char b) { n += b == '\n'; }
};

// The end of the run of valid scalars that starts at `at`, showing `count` every ASCII byte on the
// way; ASCII goes 32 and then 8 bytes at a time, as long valid texts are mostly ASCII.
template <class Count>
std::size_t valid_run_end(std::string_view s, std::size_t at, Count& count) {
  while (at < s.size()) {
    std::uint64_t w[4];
    if (s.size() - at >= sizeof w) {
      std::memcpy(w, s.data() + at, sizeof w);
      if (((w[0] | w[1] | w[2] | w[3]) & kHighBits) == 0) {
        count.words(w[0], w[1], w[2], w[3]);
        at += sizeof w;
        continue;
      }
    }
    if (s.size() - at >= sizeof w[0]) {
      std::memcpy(w, s.data() + at, sizeof w[0]);
      const std::uint64_t high = w[0] & kHighBits;
      if (high == 0) {
        count.word(w[0]);
        at += sizeof w[0];
        continue;
      }
      if constexpr (std::endian::native == std::endian::little) {
        // Straight to the first byte past ASCII: the word's first byte is its lowest.
        for (const std::size_t end = at + std::size_t(std::countr_zero(high) / 8); at < end; ++at)
          count.byte(static_cast<unsigned char>(s[at]));
      }
    }
    if (const auto b = static_cast<unsigned char>(s[at]); b < 0x80) {
      count.byte(b);
      ++at;
      continue;
    } else if (in(b, 0xC2, 0xDF) && at + 1 < s.size() && in(static_cast<unsigned char>(s[at + 1]), 0x80, 0xBF)) {
      at += 2;  // a two-byte scalar (Latin letters with marks), the most common kind in text here
      continue;
    }
    const Utf8Step step = decode_utf8_step(s, at);
    if (!step.scalar) break;
    at += step.length;
  }
  return at;
}

std::size_t valid_run_end(std::string_view s, std::size_t at) {
  NoCount none;
  return valid_run_end(s, at, none);
}

}  // namespace

bool is_valid_utf8(std::string_view s) { return valid_run_end(s, 0) == s.size(); }

std::optional<std::uint64_t> utf8_line_feeds(std::string_view s) {
  LineFeedCount count;
  if (valid_run_end(s, 0, count) != s.size()) return std::nullopt;
  return count.n;
}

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

std::string_view utf8_first_scalars(std::string_view text, std::size_t n) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (n == 0) return text.substr(0, at);
    --n;
  }
  return text;
}

std::string_view utf8_cut_at_boundary(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t at = max;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return text.substr(0, at);
}

bool is_unicode_white_space(char32_t ch) {
  return (ch >= 0x09 && ch <= 0x0D) || ch == 0x20 || ch == 0x85 || ch == 0xA0 || ch == 0x1680 ||
         (ch >= 0x2000 && ch <= 0x200A) || ch == 0x2028 || ch == 0x2029 || ch == 0x202F || ch == 0x205F || ch == 0x3000;
}

std::string_view trim_unicode_white_space_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    if (const auto last = static_cast<unsigned char>(text[end - 1]); last < 0x80) {
      // An ASCII byte is a sequence of its own: no decoding.
      if (!is_unicode_white_space(last)) break;
      --end;
      continue;
    }
    // The start of the last sequence: at most three continuation bytes back. Sequences never run
    // across a byte that is no continuation, so this finds what a forward decoding finds.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto step = decode_utf8_step(text, start);
    if (!step.scalar || start + step.length != end || !is_unicode_white_space(*step.scalar)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    if (const auto first = static_cast<unsigned char>(text[begin]); first < 0x80) {
      if (!is_unicode_white_space(first)) break;
      ++begin;
      continue;
    }
    auto step = decode_utf8_step(text, begin);
    if (!step.scalar || !is_unicode_white_space(*step.scalar)) break;
    begin += step.length;
  }
  return trim_unicode_white_space_end(text.substr(begin));
}

}  // namespace base
