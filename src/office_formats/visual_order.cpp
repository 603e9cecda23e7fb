#include "office_formats/visual_order.h"

#include <unicode/ubidi.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace office_formats {
namespace {

struct Strong {
  std::size_t left_to_right = 0;
  std::size_t right_to_left = 0;
};

// Right-to-left scripts begin at U+0590, whose UTF-8 form leads with 0xD6: text without such a byte
// has none, and most text is told so in one quick pass.
bool may_hold_right_to_left(std::string_view text) {
  return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) >= 0xD6; });
}

Strong strong_characters(std::string_view text) {
  Strong count;
  for (std::size_t at = 0; at < text.size();) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      // ASCII letters are the only strong characters below 0x80.
      const char c = text[at++];
      count.left_to_right += (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      continue;
    }
    const base::Utf8Step step = base::decode_utf8_step(text, at);
    at += std::max<std::size_t>(step.length, 1);
    if (!step.scalar) continue;
    switch (u_charDirection(static_cast<UChar32>(*step.scalar))) {
      case U_LEFT_TO_RIGHT: ++count.left_to_right; break;
      case U_RIGHT_TO_LEFT:
      case U_RIGHT_TO_LEFT_ARABIC: ++count.right_to_left; break;
      default: break;
    }
  }
  return count;
}

struct BidiCloser {
  void operator()(UBiDi* bidi) const { ubidi_close(bidi); }
};

// One line drawn left to right, in reading order; the line unchanged when ICU cannot reorder it.
std::string reading_order(std::string_view line, bool right_to_left) {
  const icu::UnicodeString visual =
      icu::UnicodeString::fromUTF8(icu::StringPiece(line.data(), static_cast<std::int32_t>(line.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UBiDi, BidiCloser> bidi(ubidi_openSized(visual.length(), 0, &status));
  if (U_FAILURE(status)) return std::string(line);
  // Numbers drawn inside right-to-left text keep their digits' order, as left-to-right runs do.
  // Brackets are not mirrored: producers map a mirrored glyph to the character the text holds.
  ubidi_setReorderingMode(bidi.get(), UBIDI_REORDER_INVERSE_NUMBERS_AS_L);
  ubidi_setPara(bidi.get(), visual.getBuffer(), visual.length(), right_to_left ? 1 : 0, nullptr, &status);
  icu::UnicodeString logical;
  UChar* out = logical.getBuffer(visual.length());
  const int32_t length = ubidi_writeReordered(bidi.get(), out, logical.getCapacity(), 0, &status);
  logical.releaseBuffer(U_SUCCESS(status) ? length : 0);
  if (U_FAILURE(status)) return std::string(line);
  std::string text;
  logical.toUTF8String(text);
  return text;
}

}  // namespace

bool has_right_to_left(std::string_view text) {
  return may_hold_right_to_left(text) && strong_characters(text).right_to_left > 0;
}

bool is_right_to_left(char32_t ch) {
  const UCharDirection direction = u_charDirection(static_cast<UChar32>(ch));
  return direction == U_RIGHT_TO_LEFT || direction == U_RIGHT_TO_LEFT_ARABIC;
}

std::string runs_left_to_right(std::span<const DrawnRun> runs) {
  std::vector<const DrawnRun*> sorted;
  sorted.reserve(runs.size());
  for (const DrawnRun& run : runs) sorted.push_back(&run);
  std::ranges::stable_sort(sorted, {}, &DrawnRun::begin);
  std::string out;
  const DrawnRun* previous = nullptr;
  for (const DrawnRun* run : sorted) {
    if (previous != nullptr && !out.empty() && out.back() != ' ' &&
        run->begin - previous->end > 0.12 * std::max(run->height, previous->height))
      out += ' ';
    for (const char c : run->text) {
      if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
      out += c;
    }
    previous = run;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string lines_in_reading_order(std::string text) {
  if (!may_hold_right_to_left(text)) return text;
  const Strong whole = strong_characters(text);
  if (whole.right_to_left == 0) return text;
  std::string out;
  out.reserve(text.size());
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line(text.data() + start, end - start);
    const Strong strong = strong_characters(line);
    if (strong.right_to_left == 0) {
      out += line;
    } else {
      const bool right_to_left = strong.right_to_left != strong.left_to_right
                                     ? strong.right_to_left > strong.left_to_right
                                     : whole.right_to_left > whole.left_to_right;
      out += reading_order(line, right_to_left);
    }
    if (end == text.size()) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

}  // namespace office_formats
