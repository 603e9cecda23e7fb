#pragma once
// Workbooks as plain text: one block per sheet under "--- Tabellenblatt: {name} ---", one line a
// row of the rectangle from the first to the last cell holding a value, cells joined by tabs, an
// empty line after each sheet.
//
// Thread-safety: pure functions (the guarded forms in extractors.h block on a helper).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "extraction/guard.h"
#include "extraction/workbook.h"
#include "office_formats/text_limits.h"

namespace extraction {

// Appends one sheet's block; stops once the sink is full, so a sheet with cells at A1 and
// XFD1048576 costs only the rows up to the cap.
void append_sheet_text(office_formats::TextSink& sink, std::string_view sheet_name,
                       const std::vector<extraction::workbook::Cell>& cells);

// All sheets in workbook order, or just `sheet`; in process, unguarded. German messages:
// "Kein gültiges XLSX: {}" / "Kein gültiges XLS: {}", "Tabellenblatt '{}' konnte nicht gelesen werden: {}".
[[nodiscard]] base::Result<std::string> xlsx_text(std::string_view bytes, std::optional<std::string_view> sheet,
                                                  const office_formats::TextLimits& limits = {});
[[nodiscard]] base::Result<std::string> xls_text(std::string_view bytes, std::optional<std::string_view> sheet,
                                                 const office_formats::TextLimits& limits = {});

// The helper's "xlsx" and "xls" jobs; args {"sheet": name} or {}.
[[nodiscard]] base::Result<std::string> xlsx_job(const JobInput& input);
[[nodiscard]] base::Result<std::string> xls_job(const JobInput& input);
// The args those jobs read, and the sheet name read back from them (none for "{}").
[[nodiscard]] std::string sheet_job_args(std::optional<std::string_view> sheet);
[[nodiscard]] std::optional<std::string> sheet_of_args(std::string_view args);

}  // namespace extraction
