#pragma once
// OpenDocument texts (odt), spreadsheets (ods) and presentations (odp) as plain text, each from the
// package's "content.xml" walked with its own small state machine.
//
// A spreadsheet's repeat attributes can announce millions of cells: cells are kept as runs (a text
// with its count) and rows with their number of copies, so memory follows the file, not what it
// announces; the one cell budget of a file and the caller's character cap bound what is written.
//
// These run in process and do not guard themselves (extractors.h has the guarded entry points).
// Thread-safety: pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/xml_pull.h"
#include "extraction/workbook.h"
#include "extraction/extractors.h"
#include "extraction/internal/ooxml_text.h"
#include "office_formats/text_limits.h"

namespace extraction {

struct JobInput;

// The cells one ods file may hold in all.
inline constexpr std::uint64_t kOdsCellBudget = 2'000'000;

// "content.xml" as text (only its start when `cut`, see accept_cut); every failure gives "Kein
// gültiges OpenDocument-Paket (content.xml fehlt)."
[[nodiscard]] base::Result<PackagePart> read_odf_content(std::string_view bytes,
                                                         const office_formats::TextLimits& limits);
// The first attribute with that local name, references resolved; nothing when it is missing or
// its references cannot be resolved.
[[nodiscard]] std::optional<std::string> odf_attr(const base::XmlEvent& element, std::string_view local);
// A repeat count: the attribute as an unsigned decimal ("+" allowed), 1 when missing, empty, no
// number, too large for 64 bits or 0, and at most 4,096.
[[nodiscard]] std::uint64_t odf_repeat(const base::XmlEvent& element, std::string_view local);

// Equal neighbouring cells, kept once with their count.
struct OdsRun {
  std::string text;
  std::uint64_t count = 0;
};
struct OdsRow {
  std::vector<OdsRun> runs;
  [[nodiscard]] std::uint64_t cells() const;
};
struct OdsRowCopies {
  OdsRow row;
  std::uint64_t copies = 0;
};
struct OdsSheet {
  std::string name;
  std::vector<OdsRowCopies> rows;
  bool truncated = false;
  [[nodiscard]] std::uint64_t cells() const;
};
// What one ods walk spends: the cells left, and whether the open sheet lost any.
struct OdsBudget {
  std::uint64_t left = kOdsCellBudget;
  bool cut = false;
};
// A cell's text `repeat` times, as far as the budget reaches (the budget is charged by the row).
void push_ods_cell(OdsRow& row, std::string text, std::uint64_t repeat, OdsBudget& budget);
// The row without its trailing empty cells, `repeat` times as far as the budget reaches (an empty
// row weighs one cell); a row that does not fit once is left out.
void push_ods_row(OdsSheet& sheet, OdsRow row, std::uint64_t repeat, OdsBudget& budget);

[[nodiscard]] base::Result<std::string> odt_text(std::string_view bytes, const office_formats::TextLimits& limits);
// All sheets, or only those named exactly `sheet`; "Tabellenblatt '{}' nicht gefunden. Vorhanden: {}."
[[nodiscard]] base::Result<std::string> ods_text(std::string_view bytes, std::optional<std::string_view> sheet,
                                                 const office_formats::TextLimits& limits);
// The slides with text, numbered from 1 in document order, speaker notes included; `slides` keeps
// those whose number lies in the range.
[[nodiscard]] base::Result<std::string> odp_text(std::string_view bytes, std::optional<PageRange> slides,
                                                 const office_formats::TextLimits& limits);

// One sheet's stored values for the table loader: every sheet name in document order, and the
// non-empty cells (with the value kinds of office:value-type) of the first sheet `choose` accepts.
// Past `max_cells` cells no more are kept, but the used range is still measured.
struct OdsValues {
  std::vector<std::string> names;
  std::optional<std::size_t> chosen;
  std::vector<extraction::workbook::Cell> cells;                           // by row, then column
  bool over = false;                                                       // cells were left out
  std::uint64_t first_row = 0, last_row = 0, first_col = 0, last_col = 0;  // used range when cells were seen
  bool any = false;
};
// A content.xml past the part cap is a TooLarge failure.
[[nodiscard]] extraction::workbook::Read<OdsValues> ods_values(
    std::string_view bytes, const office_formats::TextLimits& limits,
    bool (*choose)(std::string_view name, const void* context), const void* context, std::uint64_t max_cells);

// The helper's jobs behind the guarded entry points (job_table.cpp); args as those entry points write them.
[[nodiscard]] base::Result<std::string> odt_job(const JobInput& input);
[[nodiscard]] base::Result<std::string> ods_job(const JobInput& input);
[[nodiscard]] base::Result<std::string> odp_job(const JobInput& input);

}  // namespace extraction
