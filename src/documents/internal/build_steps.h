#pragma once
// The builders' steps. The program side (document_build.cpp) checks the input and hands the model,
// as JSON, to a guard helper; there the build jobs read it back and run the writers below, which
// build the whole file in memory. The smaller steps are here for the tests.
//
// Thread-safety: pure functions.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "documents/document.h"
#include "extraction/guard.h"

namespace documents {

// ---- the model on its way to the helper ----

inline constexpr std::string_view kBuildXlsxJob = "build_xlsx";
inline constexpr std::string_view kBuildDocxJob = "build_docx";
inline constexpr std::string_view kBuildPptxJob = "build_pptx";
inline constexpr std::string_view kBuildPdfJob = "build_pdf";

// The records as the JSON arrays their readers read back unchanged.
[[nodiscard]] std::string sheets_json(std::span<const DocumentSheet> sheets);
[[nodiscard]] std::string blocks_json(std::span<const DocumentBlock> blocks);
[[nodiscard]] std::string slides_json(std::span<const DocumentSlide> slides);

// The jobs: the input bytes are the JSON of the list; the answer is the file's bytes.
[[nodiscard]] base::Result<std::string> build_xlsx_job(const extraction::JobInput& input);
[[nodiscard]] base::Result<std::string> build_docx_job(const extraction::JobInput& input);
[[nodiscard]] base::Result<std::string> build_pptx_job(const extraction::JobInput& input);
[[nodiscard]] base::Result<std::string> build_pdf_job(const extraction::JobInput& input);

// The building steps the jobs run, after the program side's checks.
[[nodiscard]] base::Result<std::string> write_xlsx(std::span<const DocumentSheet> sheets);
[[nodiscard]] base::Result<std::string> write_docx(std::span<const DocumentBlock> blocks);
[[nodiscard]] base::Result<std::string> write_pptx(std::span<const DocumentSlide> slides);
[[nodiscard]] base::Result<std::string> write_pdf(std::span<const DocumentBlock> blocks);

// The input checks, each the first refusal found.
[[nodiscard]] base::Status check_sheets(std::span<const DocumentSheet> sheets);
[[nodiscard]] base::Status check_slides(std::span<const DocumentSlide> slides);

// ---- package parts all three OOXML builders write ----

inline constexpr std::string_view kXmlDeclaration = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
// Type is the officeDocument relationships namespace followed by the suffix ("/slide").
struct Relationship {
  std::string id;
  std::string_view suffix;
  std::string target;
};
[[nodiscard]] std::string relationships_xml(std::span<const Relationship> list);
// ContentType is "application/vnd.openxmlformats-officedocument." followed by `type`.
struct ContentOverride {
  std::string part;
  std::string_view type;
};
// The rels and xml defaults, then the overrides in order.
[[nodiscard]] std::string content_types_xml(std::span<const ContentOverride> overrides);

// ---- workbooks ----

struct CellPosition {
  std::uint32_t row = 0;     // from 0
  std::uint16_t column = 0;  // from 0
};
struct CellRange {
  std::uint32_t first_row = 0, last_row = 0;
  std::uint16_t first_column = 0, last_column = 0;
  [[nodiscard]] bool covers(std::uint32_t row, std::uint32_t column) const {
    return first_row <= row && row <= last_row && first_column <= column && column <= last_column;
  }
};
struct StyleEntry {
  CellRange range;
  const CellStyle* style = nullptr;  // into the sheet's styles
};

// "b3", " $B$3 " → (2, 1); the reference's own message, or the column-range one.
[[nodiscard]] base::Result<CellPosition> cell_zero_based(std::string_view reference);
// "A1:C3", "C3:A1", "B2" (one cell).
[[nodiscard]] base::Result<CellRange> parse_range(std::string_view text);
// The properties of every entry covering the cell, later ones winning property by property; the
// first row of a header row starts bold. The result's range is empty.
[[nodiscard]] CellStyle resolve_style(std::span<const StyleEntry> entries, bool header_row, CellPosition cell);
// 0xRRGGBB from "#RRGGBB" (any number of leading "#", blanks around).
[[nodiscard]] base::Result<std::uint32_t> parse_color(std::string_view text);
// The rounded pixels of a row height in points (× 4 ÷ 3), clamped to 0 … 4294967295.
[[nodiscard]] std::uint32_t row_height_pixels(double points);

// ---- Word documents ----

// The heading run size in half-points for a block's level: 36, 30 or 26.
[[nodiscard]] unsigned heading_half_points(std::optional<std::uint8_t> level);

// ---- presentations ----

[[nodiscard]] std::string slide_layout_xml();
[[nodiscard]] std::string slide_layout_rels_xml();
[[nodiscard]] std::string theme_xml();
[[nodiscard]] std::string text_box_shape(std::uint32_t id, std::string_view name, std::int64_t y, std::int64_t cy,
                                         std::span<const std::string> paragraphs);
enum class Bold { no, yes };
enum class Bulleted { no, yes };
[[nodiscard]] std::string slide_paragraph(std::string_view text, std::uint32_t size, Bold bold, Bulleted bulleted);

// ---- PDF ----

struct PdfLine {
  std::string text;
  float size = 0;
  float indent = 0;
  float space_before = 0;
  bool bold = false;
};
// The text's words set into lines of the character budget for its size and indent; a word longer
// than a line goes on over the next lines.
[[nodiscard]] std::vector<PdfLine> wrap_lines(std::string_view text, bool bold, float size, float indent,
                                              float space_before);
// The text with blanks after it up to `width` characters.
[[nodiscard]] std::string pad_cell(std::string_view text, std::size_t width);
// Every line of the blocks, in order (the table and block-type refusals).
[[nodiscard]] base::Result<std::vector<PdfLine>> lay_out_pdf(std::span<const DocumentBlock> blocks);
// The lines broken into pages (at least one page, maybe empty).
[[nodiscard]] std::vector<std::vector<const PdfLine*>> break_pages(std::span<const PdfLine> lines);
// One page's content stream, uncompressed.
[[nodiscard]] std::string draw_pdf_page(std::span<const PdfLine* const> lines);
// The text in WinAnsiEncoding: "?" for every character it lacks, control characters too.
[[nodiscard]] std::string win_ansi(std::string_view text);

}  // namespace documents
