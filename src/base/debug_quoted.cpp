#include "base/debug_quoted.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fmt/format.h>

#include "base/utf8.h"

namespace base {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Sorted, non-overlapping. Code points that would be invisible, reorder text, or fuse with the
// preceding quote or escape when shown bare: controls, spaces other than U+0020, line and paragraph
// separators, format characters, marks that extend a grapheme, private use and noncharacters.
constexpr std::array kEscaped = std::to_array<Range>({
    {0x0000, 0x001F},   {0x007F, 0x00A0},    {0x00AD, 0x00AD},   {0x0300, 0x036F},   {0x0483, 0x0489},
    {0x0591, 0x05BD},   {0x05BF, 0x05BF},    {0x05C1, 0x05C2},   {0x05C4, 0x05C5},   {0x05C7, 0x05C7},
    {0x0600, 0x0605},   {0x0610, 0x061A},    {0x061C, 0x061C},   {0x064B, 0x065F},   {0x0670, 0x0670},
    {0x06D6, 0x06DD},   {0x06DF, 0x06E4},    {0x06E7, 0x06E8},   {0x06EA, 0x06ED},   {0x070F, 0x070F},
    {0x08E2, 0x08E2},   {0x0900, 0x0902},    {0x093A, 0x093A},   {0x093C, 0x093C},   {0x0941, 0x0948},
    {0x094D, 0x094D},   {0x0951, 0x0957},    {0x0962, 0x0963},   {0x0E31, 0x0E31},   {0x0E34, 0x0E3A},
    {0x0E47, 0x0E4E},   {0x1680, 0x1680},    {0x180E, 0x180E},   {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},
    {0x2000, 0x200F},   {0x2028, 0x202F},    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x20D0, 0x20FF},
    {0x3000, 0x3000},   {0x3099, 0x309A},    {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},    {0xFF9E, 0xFF9F},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    {0xE0100, 0xE01EF}, {0xF0000, 0x10FFFF},
});

bool needs_escape(char32_t c) {
  if ((c & 0xFFFE) == 0xFFFE) return true;  // U+xFFFE and U+xFFFF in every plane
  auto it =
      std::upper_bound(kEscaped.begin(), kEscaped.end(), c, [](char32_t v, const Range& r) { return v < r.first; });
  return it != kEscaped.begin() && c <= std::prev(it)->last;
}

}  // namespace

std::string debug_quoted(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  out.push_back('"');
  while (!bytes.empty()) {
    const Utf8Step step = decode_utf8_step(bytes, 0);
    if (!step.scalar) {
      // Emitting only the lead byte and resuming is the same as escaping the maximal invalid
      // subpart: the bytes after it are continuation bytes, which never start a sequence.
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(bytes[0]));
      bytes.remove_prefix(1);
      continue;
    }
    const char32_t c = *step.scalar;
    const std::size_t len = step.length;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (needs_escape(c))
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else
          out.append(bytes.substr(0, len));
    }
    bytes.remove_prefix(len);
  }
  out.push_back('"');
  return out;
}

}  // namespace base
