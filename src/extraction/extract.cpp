#include "extraction/extract.h"

#include <array>
#include <optional>

#include "base/utf8.h"

namespace extract {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

enum class Bom { None, Utf8, Utf16Le, Utf16Be };

Bom bom_of(std::string_view b) {
  if (b.size() >= 3 && b.substr(0, 3) == "\xEF\xBB\xBF") return Bom::Utf8;
  if (b.size() >= 2 && b[0] == '\xFF' && b[1] == '\xFE') return Bom::Utf16Le;
  if (b.size() >= 2 && b[0] == '\xFE' && b[1] == '\xFF') return Bom::Utf16Be;
  return Bom::None;
}

std::string decode_utf16(std::string_view b, bool little) {
  std::string out;
  out.reserve(b.size());
  auto unit = [&](std::size_t i) -> char32_t {
    auto lo = static_cast<unsigned char>(b[i + (little ? 0 : 1)]);
    auto hi = static_cast<unsigned char>(b[i + (little ? 1 : 0)]);
    return static_cast<char32_t>(hi << 8 | lo);
  };
  std::size_t i = 0;
  while (i + 1 < b.size()) {
    char32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < b.size()) {
        char32_t low = unit(i);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 2;
          base::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
          continue;
        }
      }
      base::append_utf8(out, kReplacement);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      base::append_utf8(out, kReplacement);
    } else {
      base::append_utf8(out, u);
    }
  }
  if (i < b.size()) base::append_utf8(out, kReplacement);  // an odd byte at the end
  return out;
}

// 0x80–0x9F of Windows-1252; 0 marks the five undefined bytes.
constexpr std::array<char16_t, 32> kCp1252High = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                                  0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

std::string decode_cp1252(std::string_view b) {
  std::string out;
  out.reserve(b.size() + b.size() / 2);
  for (char c : b) {
    auto byte = static_cast<unsigned char>(c);
    char32_t ch = byte;
    if (byte >= 0x80 && byte <= 0x9F) ch = kCp1252High[byte - 0x80] ? kCp1252High[byte - 0x80] : kReplacement;
    base::append_utf8(out, ch);
  }
  return out;
}

std::optional<BomText> decode_bom(std::string_view bytes) {
  switch (bom_of(bytes)) {
    case Bom::Utf8: return BomText{base::utf8_lossy(bytes.substr(3)), "UTF-8"};
    case Bom::Utf16Le: return BomText{decode_utf16(bytes.substr(2), true), "UTF-16LE"};
    case Bom::Utf16Be: return BomText{decode_utf16(bytes.substr(2), false), "UTF-16BE"};
    case Bom::None: break;
  }
  return std::nullopt;
}

}  // namespace

DecodedText decode_text(std::string_view bytes) {
  if (auto bom = decode_bom(bytes)) return {std::move(bom->text), std::move(bom->encoding)};
  if (base::is_valid_utf8(bytes)) return {std::string(bytes), "UTF-8"};
  return {decode_cp1252(bytes), "windows-1252"};
}

DocumentRead read_document(const std::filesystem::path& /*path*/, std::string_view bytes) {
  if (auto bom = decode_bom(bytes)) return std::move(*bom);
  return NotDocument{};
}

}  // namespace extract
