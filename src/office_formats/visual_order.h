#pragma once
// A page's text comes in the order its glyphs were placed, left to right. For the right-to-left
// scripts (Hebrew, Arabic) that is the reverse of the order they are read in, and a line that mixes
// them with Latin words or numbers is a mixture of both. The Unicode bidirectional algorithm run
// backwards (ICU's visual-to-logical reordering) puts each line into the order a reader reads it.
//
// Thread-safety: pure functions.

#include <span>
#include <string>
#include <string_view>

namespace office_formats {

// Whether `text` (UTF-8) holds a strong right-to-left character.
[[nodiscard]] bool has_right_to_left(std::string_view text);
// Whether `ch` is a strong right-to-left character (Hebrew, Arabic, …).
[[nodiscard]] bool is_right_to_left(char32_t ch);

// A run of a drawn line: glyphs drawn one after the other forward along the line, where the run
// begins and ends along it, and how high its glyphs are.
struct DrawnRun {
  std::string_view text;
  double begin = 0;
  double end = 0;
  double height = 0;
};

// A line drawn run by run out of their left-to-right order (right-to-left text drawn from its end,
// a run at a time) put left to right: the runs by where they begin, a space where a gap of more
// than an eighth of their height lies between two, never two spaces in a row nor one at the ends.
[[nodiscard]] std::string runs_left_to_right(std::span<const DrawnRun> runs);

// Each line of `text` (UTF-8, lines ending at line feeds) from the order it was drawn in into
// reading order. A line reads right to left when most of its strong characters do (the whole
// text's majority decides a tie). Brackets are not mirrored: a producer maps the mirrored glyph it
// draws to the character the text holds. Text without right-to-left characters comes back unchanged.
[[nodiscard]] std::string lines_in_reading_order(std::string text);

}  // namespace office_formats
