/*
 * Writes a workbook as text, sheet by sheet, with a line per row and tabs between columns. The
 * XLSX and XLS paths share one routine and differ only in the function that opens the file and the
 * format named in the error. All sheets write into a single sink, so the character limit covers
 * the whole workbook. The wanted sheet travels to the job as a small JSON object; its writer and
 * its reader sit side by side here and must agree on the key.
 */
#include "extraction/internal/sheet_text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "base/json_string.h"

namespace extraction {
namespace {

using OpenWorkbook = extraction::workbook::Read<extraction::workbook::Workbook> (*)(std::string_view,
                                                                                    const office_formats::TextLimits&);

// With a sheet name, only that sheet is read; without one, all are read in the order the workbook
// lists them.
base::Result<std::string> workbook_text(std::string_view bytes, std::optional<std::string_view> sheet,
                                        const office_formats::TextLimits& limits, OpenWorkbook open,
                                        std::string_view format) {
  auto book = open(bytes, limits);
  if (!book) return base::fail(book.error().message("Kein gültiges " + std::string(format) + ": "));
  std::vector<std::string> names;
  if (sheet) {
    names.emplace_back(*sheet);
  } else {
    names = book->sheet_names();
  }
  office_formats::TextSink sink(limits.max_chars);
  for (const std::string& name : names) {
    // Sheets after the cap are still read: one unreadable sheet fails the whole workbook.
    auto cells = book->read_sheet(name);
    if (!cells) return base::fail(cells.error().message("Tabellenblatt '" + name + "' konnte nicht gelesen werden: "));
    append_sheet_text(sink, name, *cells);
  }
  return std::move(sink).take();
}

}  // namespace

// Needs the cells sorted by row and, within a row, by column: the row range comes from the first
// and last cell, and the unsigned column differences would wrap if a column went backwards. With
// "x" at row 1, column 1 and "y" at row 2, column 3, the lines are "x", tab, tab and then tab,
// tab, "y".
void append_sheet_text(office_formats::TextSink& sink, std::string_view sheet_name,
                       const std::vector<extraction::workbook::Cell>& cells) {
  sink.append("--- Tabellenblatt: ");
  sink.append(sheet_name);
  sink.append(" ---\n");
  if (!cells.empty()) {
    const std::uint32_t first_row = cells.front().row;
    const std::uint32_t last_row = cells.back().row;
    std::uint32_t first_col = cells.front().col;
    std::uint32_t last_col = cells.front().col;
    // Row order says nothing about the outermost columns, so every cell has to be looked at.
    for (const extraction::workbook::Cell& cell : cells) {
      first_col = std::min(first_col, cell.col);
      last_col = std::max(last_col, cell.col);
    }
    // Wide gaps are written in blocks: 20,000 tabs become one of 16,384 and one of 3,616. The
    // check for a full sink ends a huge gap early.
    static const std::string tabs(16'384, '\t');
    auto gap = [&](std::uint32_t count) {
      for (; count > 0 && !sink.full(); count -= std::min(count, static_cast<std::uint32_t>(tabs.size()))) {
        sink.append(std::string_view(tabs).substr(0, count));
      }
    };
    auto next = cells.begin();
    std::string shown;
    // The counter is 64 bits wide so that the loop still ends when last_row is the largest 32-bit
    // value. Rows without cells inside the range get a line of tabs too.
    for (std::uint64_t row = first_row; row <= last_row && !sink.full(); ++row) {
      std::uint32_t col = first_col;
      for (; next != cells.end() && next->row == row && !sink.full(); ++next) {
        gap(next->col - col);
        col = next->col;
        if (const auto* text = std::get_if<std::string>(&next->value)) {
          sink.append(*text);
        } else {
          shown.clear();
          extraction::workbook::append_display(shown, next->value);
          sink.append(shown);
        }
      }
      gap(last_col - col);
      sink.append("\n");
    }
  }
  sink.append("\n");
}

base::Result<std::string> xlsx_text(std::string_view bytes, std::optional<std::string_view> sheet,
                                    const office_formats::TextLimits& limits) {
  return workbook_text(bytes, sheet, limits, &extraction::workbook::Workbook::open_xlsx, "XLSX");
}

base::Result<std::string> xls_text(std::string_view bytes, std::optional<std::string_view> sheet,
                                   const office_formats::TextLimits& limits) {
  return workbook_text(bytes, sheet, limits, &extraction::workbook::Workbook::open_xls, "XLS");
}

std::string sheet_job_args(std::optional<std::string_view> sheet) {
  return sheet ? "{\"sheet\":" + base::json_string(*sheet) + "}" : "{}";
}

// Parsing does not throw. Malformed text, a missing key or a value that is not a string, such as
// {"sheet":5}, gives no name, and then all sheets are read.
std::optional<std::string> sheet_of_args(std::string_view args) {
  const auto json = nlohmann::json::parse(args, nullptr, false);
  if (json.is_object() && json.contains("sheet") && json["sheet"].is_string()) return json["sheet"].get<std::string>();
  return std::nullopt;
}

base::Result<std::string> xlsx_job(const JobInput& input) {
  // Owns the name that xlsx_text only views, so it has to live until that call returns.
  const auto sheet = sheet_of_args(input.args);
  return xlsx_text(input.bytes, sheet, input.limits);
}

base::Result<std::string> xls_job(const JobInput& input) {
  const auto sheet = sheet_of_args(input.args);
  return xls_text(input.bytes, sheet, input.limits);
}

}  // namespace extraction
