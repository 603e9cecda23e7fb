/*
 * Turns raw bytes into UTF-8 strings, appending one code point after another. Single bytes go
 * through as ASCII, by the lookup table or at their own value; 16-bit units are assembled in the
 * caller's byte order and joined where two form a surrogate pair. Bad units are replaced, so
 * neither decoder reports failure.
 */
#include "extraction/text_decoding.h"

#include <array>
#include <cstdint>

#include "base/utf8.h"

namespace extract {
namespace {

// 0x80–0x9F; the unassigned 0x81, 0x8D, 0x8F, 0x90 and 0x9D map to themselves.
constexpr std::array<char16_t, 32> kHigh = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                            0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                            0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                            0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

std::string decode_windows_1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else {
      // From 0xA0 up a byte equals its code point; below that the table decides, so 0x80 becomes
      // U+20AC.
      base::append_utf8(out, byte <= 0x9F ? char32_t{kHigh[byte - 0x80]} : char32_t{byte});
    }
  }
  return out;
}

std::string decode_utf16(std::string_view bytes, Utf16Order order) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t i) -> char16_t {
    const auto a = static_cast<unsigned char>(bytes[2 * i]);
    const auto b = static_cast<unsigned char>(bytes[2 * i + 1]);
    return order == Utf16Order::LittleEndian ? char16_t(a | (b << 8)) : char16_t((a << 8) | b);
  };
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char16_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // The units D83D DE00 give 0x10000 + 0xF400 + 0x200 = U+1F600.
        base::append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
        ++i;
        continue;
      }
    }
    // A lone high surrogate consumes only itself; the unit after it is decoded in the next round.
    base::append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : char32_t{u});
  }
  return out;
}

}  // namespace extract
