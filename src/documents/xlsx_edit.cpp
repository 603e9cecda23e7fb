// Cell edits from the program's side: the counts checked here, the patch run under the cell
// patcher's own crash guard; and the content model's workbook writer on top of it.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <map>

#include "base/utf8.h"
#include "documents/internal/content_jobs.h"
#include "documents/internal/xlsx_jobs.h"
#include "documents/xlsx_cells.h"

namespace documents {

base::Result<DocumentEditOutcome> edit_xlsx_cells(std::string_view bytes, std::optional<std::string_view> sheet,
                                                  std::span<const DocumentCellEdit> cells) {
  if (cells.empty()) return base::fail("cells darf nicht leer sein (mindestens eine Zelle).");
  if (cells.size() > kMaxCellEdits)
    return base::fail(fmt::format("Zu viele Zellen ({}, Maximum {}).", cells.size(), kMaxCellEdits));
  ASSIGN_OR_RETURN(const std::string wire, documents::guard_edit("xlsx", {documents::kXlsxEditJob, bytes,
                                                                          documents::xlsx_edit_args(sheet, cells)}));
  return documents::outcome_from_wire(wire);
}

}  // namespace documents

namespace documents {
namespace {

// The whole text as a finite number: optional sign, digits with an optional point, optional exponent.
std::optional<double> finite_number(std::string_view text) {
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars would also read "inf", "nan", a second sign and hexadecimal forms; none is a plain decimal.
  if (text.empty() || !((text.front() >= '0' && text.front() <= '9') || text.front() == '.')) return std::nullopt;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == 'e' || c == 'E' || c == '+')) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace

std::optional<documents::CellValue> content_cell_value(std::string_view text) {
  const std::string_view trimmed = base::trim_unicode_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  if (const auto number = finite_number(trimmed)) return *number;
  if (std::count(trimmed.begin(), trimmed.end(), ',') == 1 && trimmed.find('.') == std::string_view::npos) {
    std::string pointed(trimmed);
    pointed[pointed.find(',')] = '.';
    if (const auto number = finite_number(pointed)) return *number;
  }
  return std::string(trimmed);
}

base::Result<documents::DocumentEditOutcome> write_xlsx(std::string_view bytes,
                                                        std::span<const ContentCellEdit> edits) {
  if (edits.empty()) return base::fail("Es gibt keine geänderten Zellen zu speichern.");
  // Sheets in byte order of their texts as sent, each keeping the order of its edits.
  std::map<std::string, std::vector<documents::DocumentCellEdit>> groups;
  for (const ContentCellEdit& edit : edits) groups[edit.sheet].push_back({edit.cell, content_cell_value(edit.value)});
  documents::DocumentEditOutcome total;
  total.bytes = std::string(bytes);
  for (const auto& [sheet, cells] : groups) {
    ASSIGN_OR_RETURN(documents::DocumentEditOutcome outcome, documents::edit_xlsx_cells(total.bytes, sheet, cells));
    total.bytes = std::move(outcome.bytes);
    total.changes += outcome.changes;
    for (std::string& line : outcome.applied) total.applied.push_back(std::move(line));
  }
  return total;
}

}  // namespace documents
