// Workbooks as content: each sheet's cell texts, formulas shown as "=…"; and the writers that are
// not built yet.
#include <algorithm>

#include "documents/document_content.h"
#include "documents/internal/sheet_content.h"
#include "extraction/workbook.h"
#include "office_formats/package_parts.h"

namespace documents {
namespace {

// The limits are written out in the text, so a change to kSheetRows or kSheetColumns has to be
// carried over here by hand.
constexpr std::string_view kLargeSheet =
    "Sehr große Tabelle: es werden die ersten 2000 Zeilen und 100 Spalten angezeigt. Alles darüber bleibt "
    "unverändert.";

}  // namespace

// Makes two passes over the cells: the first finds how far the filled cells reach, the second
// writes their texts into a grid cut to the limits. Formulas are laid over the grid last.
base::Result<ContentSheet> sheet_content(extraction::workbook::Workbook& book, std::string_view sheet) {
  auto read = book.read_sheet_with_formulas(sheet);
  if (!read)
    return base::fail(read.error().message("Tabellenblatt '" + std::string(sheet) + "' konnte nicht gelesen werden: "));
  ContentSheet content{std::string(sheet), {}, false};
  std::uint64_t rows = 0;
  std::uint64_t columns = 0;
  for (const extraction::workbook::Cell& cell : read->cells) {
    // Blank cells don't widen the grid. A single value at row 4, column 2, both counted from 0,
    // gives 5 rows of 3 columns; the sum is taken in 64 bits so the largest index can't wrap.
    if (std::holds_alternative<std::monostate>(cell.value)) continue;
    rows = std::max<std::uint64_t>(rows, std::uint64_t{cell.row} + 1);
    columns = std::max<std::uint64_t>(columns, std::uint64_t{cell.col} + 1);
  }
  // A sheet that exactly fills the limits is not truncated; one more row or column makes it so.
  content.truncated = rows > kSheetRows || columns > kSheetColumns;
  const std::size_t shown_rows = static_cast<std::size_t>(std::min<std::uint64_t>(rows, kSheetRows));
  const std::size_t shown_columns = static_cast<std::size_t>(std::min<std::uint64_t>(columns, kSheetColumns));
  content.rows.assign(shown_rows, std::vector<std::string>(shown_columns));
  auto inside = [&](std::uint32_t row, std::uint32_t col) { return row < shown_rows && col < shown_columns; };
  for (const extraction::workbook::Cell& cell : read->cells)
    if (inside(cell.row, cell.col)) content.rows[cell.row][cell.col] = extraction::workbook::display(cell.value);
  // Runs after the values so that the formula replaces its result: a cell showing 6 becomes
  // "=A1+A2". A formula without text leaves the value standing.
  for (const extraction::workbook::Formula& formula : read->formulas)
    if (inside(formula.row, formula.col) && !formula.text.empty())
      content.rows[formula.row][formula.col] = "=" + formula.text;
  return content;
}

base::Result<DocumentContent> read_xlsx(std::string_view bytes) {
  // Sheets are read under the same part limit as every other package part of the content model.
  office_formats::TextLimits limits = office_formats::TextLimits::for_file(bytes.size());
  limits.part_cap = office_formats::kPartLimit;
  auto book = extraction::workbook::Workbook::open_xlsx(bytes, limits);
  if (!book) return base::fail(book.error().message("Kein gültiges XLSX: "));
  DocumentContent content;
  content.kind = documents::DocumentKind::xlsx;
  for (const std::string& name : book->sheet_names()) {
    // One sheet that can't be read fails the whole workbook.
    ASSIGN_OR_RETURN(ContentSheet sheet, sheet_content(*book, name));
    // One cut sheet marks the whole content as truncated, and the note is then set once, not per
    // sheet.
    content.truncated = content.truncated || sheet.truncated;
    content.sheets.push_back(std::move(sheet));
  }
  if (content.truncated) content.note = std::string(kLargeSheet);
  return content;
}

}  // namespace documents
