/*
 * Holds what the workbook readers share once the container format no longer matters. Opening a
 * workbook hands the bytes to a format's own state builder, and the Workbook then forwards to that
 * state. Reading a sheet turns its name into an index, lets the state produce raw cells and puts
 * them in order. The number format functions build a table indexed by a cell's XF, with which
 * number_value tells dates from plain numbers.
 */
#include "extraction/workbook.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "base/ascii.h"
#include "extraction/internal/workbook_internal.h"

namespace extraction::workbook {

std::string Failure::message(std::string_view context) const {
  return kind == Kind::Malformed ? std::string(context) + text : text;
}

std::string_view error_code(CellError error) {
  // Indexed by the enum's value, so the order here must follow the declaration of CellError.
  static constexpr std::array<std::string_view, 8> kCodes = {"#NULL!", "#DIV/0!", "#VALUE!", "#REF!",
                                                             "#NAME?", "#NUM!",   "#N/A",    "#DATA!"};
  return kCodes[static_cast<std::size_t>(error)];
}

namespace {

void append_number(std::string& out, double number) {
  // Fixed notation with the fewest digits that read back as the same double: "3", "2.5", never "1e+20".
  std::array<char, 400> buffer{};
  // Even the longest finite doubles, with over 300 digits before or after the point, fit the 400
  // characters.
  const auto [end, error] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), number, std::chars_format::fixed);
  if (error == std::errc()) out.append(buffer.data(), end);
}

}  // namespace

void append_display(std::string& out, const Value& value) {
  // An empty value matches no branch and adds nothing; a new alternative in Value would be just as
  // silent until it gets a branch.
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, double>) {
          append_number(out, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += v;
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, DateTime>) {
          append_number(out, v.serial);
        } else if constexpr (std::is_same_v<T, IsoText>) {
          out += v.text;
        } else if constexpr (std::is_same_v<T, CellError>) {
          out += error_code(v);
        }
      },
      value);
}

std::string display(const Value& value) {
  std::string out;
  append_display(out, value);
  return out;
}

DateFormat builtin_date_format(std::uint32_t id) {
  // Must come before the ranges: 45 to 47 includes 46 and would drop the duration flag.
  if (id == 46) return {true, true};  // [h]:mm:ss
  if ((id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58)) {
    return {true, false};
  }
  return {};
}

// Scans the code once, stepping over text that is only shown. "[h]:mm" yields date and duration,
// while "[Red]0.00" yields neither, because the d inside the brackets is never looked at as a date
// letter.
DateFormat date_format_code(std::string_view code) {
  DateFormat format;
  for (std::size_t at = 0; at < code.size(); ++at) {
    const char c = code[at];
    if (c == '"') {
      const std::size_t close = code.find('"', at + 1);
      // An unclosed quote ends the scan; what was found before it still counts.
      if (close == std::string_view::npos) break;
      at = close;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++at;  // the next character is shown as it is (or fills)
    } else if (c == '[') {
      const std::size_t close = code.find(']', at + 1);
      if (close == std::string_view::npos) break;
      const std::string inner = base::ascii_lower(code.substr(at + 1, close - at - 1));
      // Elapsed hours, minutes or seconds; colours and conditions are not shown.
      if (!inner.empty() && inner.find_first_not_of(inner[0]) == std::string::npos &&
          (inner[0] == 'h' || inner[0] == 'm' || inner[0] == 's')) {
        // Later letters set only the date flag, so a duration once found stays.
        format = {true, true};
      }
      at = close;
    } else {
      const char lower = base::ascii_lower(c);
      if (lower == 'y' || lower == 'm' || lower == 'd' || lower == 'h' || lower == 's') format.date = true;
    }
  }
  return format;
}

std::vector<DateFormat> FormatTable::date_formats() const {
  std::vector<DateFormat> out;
  out.reserve(xf_formats.size());
  for (const std::uint32_t id : xf_formats) {
    // A code the file defines takes precedence over the built-in meaning of the same id. Each XF
    // adds exactly one entry, which keeps positions equal to XF indexes.
    const auto custom_code = std::find_if(custom.begin(), custom.end(), [id](const auto& c) { return c.first == id; });
    out.push_back(custom_code != custom.end() ? date_format_code(custom_code->second) : builtin_date_format(id));
  }
  return out;
}

Value number_value(double number, const std::vector<DateFormat>& formats, std::size_t xf) {
  // An XF index past the table leaves the number plain.
  if (xf < formats.size() && formats[xf].date) return DateTime{number, formats[xf].duration};
  return number;
}

void normalize_cells(std::vector<Cell>& cells) {
  // The sort has to be stable: cells at one position keep their given order, so the overwrite
  // below ends with the last. A at (0,1), B at (0,0), C at (0,1) become B, C.
  std::stable_sort(cells.begin(), cells.end(),
                   [](const Cell& a, const Cell& b) { return std::tie(a.row, a.col) < std::tie(b.row, b.col); });
  // Of cells at one position the last given wins.
  std::vector<Cell> out;
  out.reserve(cells.size());
  for (Cell& cell : cells) {
    if (!out.empty() && out.back().row == cell.row && out.back().col == cell.col) {
      out.back() = std::move(cell);
    } else {
      out.push_back(std::move(cell));
    }
  }
  cells = std::move(out);
}

Workbook::Workbook(std::unique_ptr<State> state) : state_(std::move(state)) {}
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;
// Defined here, where State is a complete type, as unique_ptr needs that to delete it.
Workbook::~Workbook() = default;

Read<Workbook> Workbook::open_xlsx(std::string_view bytes, const office_formats::TextLimits& limits) {
  ASSIGN_OR_RETURN(auto state, open_xlsx_state(bytes, limits));
  return Workbook(std::move(state));
}

Read<Workbook> Workbook::open_xls(std::string_view bytes, const office_formats::TextLimits& limits) {
  ASSIGN_OR_RETURN(auto state, open_xls_state(bytes, limits));
  return Workbook(std::move(state));
}

// Needs a live state: a workbook that was moved from holds a null pointer.
const std::vector<std::string>& Workbook::sheet_names() const { return state_->sheet_names; }
bool Workbook::date1904() const { return state_->date1904; }

Read<std::vector<Cell>> Workbook::read_sheet(std::string_view name) {
  const auto& names = state_->sheet_names;
  // The match is exact, and the first of equal names wins. The position found is the index the
  // state reads by, so its per-sheet data must keep the order of sheet_names.
  const auto found = std::find(names.begin(), names.end(), name);
  if (found == names.end()) return base::fail("no sheet named '" + std::string(name) + "'");
  ASSIGN_OR_RETURN(std::vector<Cell> cells, state_->read(static_cast<std::size_t>(found - names.begin())));
  normalize_cells(cells);
  return cells;
}

Read<Workbook::SheetWithFormulas> Workbook::read_sheet_with_formulas(std::string_view name) {
  const auto& names = state_->sheet_names;
  const auto found = std::find(names.begin(), names.end(), name);
  if (found == names.end()) return base::fail("no sheet named '" + std::string(name) + "'");
  SheetWithFormulas sheet;
  ASSIGN_OR_RETURN(sheet.cells,
                   state_->read_with_formulas(static_cast<std::size_t>(found - names.begin()), sheet.formulas));
  normalize_cells(sheet.cells);
  // Formulas are only sorted; unlike cells, two at one position both stay, in the order they were
  // read.
  std::ranges::stable_sort(sheet.formulas, {}, [](const Formula& f) { return std::pair(f.row, f.col); });
  return sheet;
}

}  // namespace extraction::workbook
