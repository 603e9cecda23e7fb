#pragma once
// Cells of an existing workbook set in place. Only the XML of the one worksheet being edited is
// written anew, and in it only the touched cells and rows: styles, shared strings, other cells and
// their formulas and every other part of the package keep their bytes (the worksheet moves to the
// end of the archive). Beside the patcher, the small builders it shares with the workbook builder:
// A1 references, one cell's XML, a new row.
//
// edit_xlsx_cells runs the patch as a job in the crash guard's helper processes ("guard_edit",
// label "xlsx"); patch_xlsx_cells is what that job runs.
//
// Thread-safety: pure functions; edit_xlsx_cells blocks on a helper (call it from a blocking worker).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "documents/document.h"
#include "documents/document_content.h"

namespace documents {

inline constexpr std::size_t kMaxCellEdits = 500;

// ---- references ----

// What follows the first `letters` bytes of a reference: its row digits.
[[nodiscard]] std::string_view row_part(std::string_view reference, std::size_t letters);
// (row, column), both from 1: the leading ASCII letters are the column in base 26 (A = 1, AA = 27),
// the rest an unsigned 32-bit row of at least 1 (one leading "+" allowed). The text is taken as
// given (callers upper-case it); else "'{text}' ist keine Zellenangabe wie "B3".".
[[nodiscard]] base::Result<std::pair<std::uint32_t, std::uint32_t>> parse_cell_reference(std::string_view text);
// The letters of a column from 1 ("A", "Z", "AA"); empty for 0.
[[nodiscard]] std::string column_letters(std::uint32_t column);

// ---- cell XML ----

// The shortest decimal text that reads back as the same double, never with an exponent.
[[nodiscard]] std::string number_text(double number);
// A cell holding the text as an inline string; `style_text` is ` s="…"` or empty.
[[nodiscard]] std::string inline_string_cell(std::string_view reference, std::string_view style_text,
                                             std::string_view text);
// One `c` element: nothing (an empty cell), a boolean, a number, a formula ("=…", every leading "="
// dropped, no cached value), "'=…" as the text "=…", any other text inline.
[[nodiscard]] std::string cell_xml(std::string_view reference, const std::optional<std::string>& style,
                                   const std::optional<documents::CellValue>& value);
// "{reference} = {value}": "(leer)", "true"/"false", the number text, a text as given.
[[nodiscard]] std::string change_line(std::string_view reference, const std::optional<documents::CellValue>& value);

// One requested cell: its reference trimmed and upper-cased, parsed.
struct CellTarget {
  std::string reference;
  std::uint32_t row = 0;
  std::uint32_t column = 0;
  std::optional<documents::CellValue> value;
};

// `<row r="{row}">…</row>` with the targets' cells, in the order given, without style.
[[nodiscard]] std::string new_row_xml(std::uint32_t row, std::span<const CellTarget> targets);
// The attributes of a row's raw start tag, each as ` name="value"`, in order: without "spans", and
// without any whose name is no UTF-8 or whose value cannot be unescaped (values escaped again).
[[nodiscard]] std::string row_attributes(std::string_view start_tag);
// `<row{row_attributes}>`.
[[nodiscard]] std::string row_start_without_spans(std::string_view start_tag);

// ---- the sheet index ----

// A row or cell element among a worksheet's events (positions into that event list).
struct ElementSpan {
  std::optional<std::string> style;  // a cell's `s`
  std::size_t start = 0;             // start tag, or the empty-element tag
  std::size_t end = 0;               // end tag; equal to start for an empty-element tag
  std::uint32_t row = 0;
  std::uint32_t column = 0;  // 0 for rows
  bool has_formula = false;
};
struct SheetIndex {
  std::vector<ElementSpan> rows;
  std::vector<ElementSpan> cells;
  std::optional<std::size_t> sheet_data_end;
  std::optional<std::size_t> dimension;
};

// Appends a cell span when the reference text parses as written (no trimming or case change).
void push_cell(std::vector<ElementSpan>& cells, std::string_view reference, std::optional<std::string> style,
               std::size_t start, std::size_t end, bool has_formula);

// ---- the patch ----

// Sets the cells of one sheet (the first sheet when none is named, else the first whose name equals
// the trimmed text ignoring ASCII case). At most 500 cells, each once. Fails with one German message
// and no bytes. A formula anywhere in the new values drops the calculation chain, with its entry in
// the content types and its workbook relationship.
[[nodiscard]] base::Result<DocumentEditOutcome> edit_xlsx_cells(std::string_view bytes,
                                                                std::optional<std::string_view> sheet,
                                                                std::span<const DocumentCellEdit> cells);
// The same without the crash guard and without the count checks: what the guard's job runs.
[[nodiscard]] base::Result<DocumentEditOutcome> patch_xlsx_cells(std::string_view bytes,
                                                                 std::optional<std::string_view> sheet,
                                                                 std::span<const DocumentCellEdit> cells);

}  // namespace documents

namespace documents {

// The value a content write gives a cell text: empty is no value, a finite number ("1,5" too, when
// it has one comma and no point) a number, anything else the trimmed text. Never a boolean.
[[nodiscard]] std::optional<documents::CellValue> content_cell_value(std::string_view text);

}  // namespace documents
