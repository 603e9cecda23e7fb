#pragma once
// What the two workbook formats implement behind extraction::workbook::Workbook.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "extraction/workbook.h"

namespace extraction::workbook {

struct Workbook::State {
  virtual ~State() = default;
  // The cells of sheet_names[index].
  [[nodiscard]] virtual Read<std::vector<Cell>> read(std::size_t index) = 0;
  // The same, also collecting the formulas the cells store; by default none.
  [[nodiscard]] virtual Read<std::vector<Cell>> read_with_formulas(std::size_t index,
                                                                   std::vector<Formula>& /*formulas*/) {
    return read(index);
  }

  std::vector<std::string> sheet_names;
  bool date1904 = false;
};

[[nodiscard]] Read<std::unique_ptr<Workbook::State>> open_xlsx_state(std::string_view bytes,
                                                                     const office_formats::TextLimits& limits);
[[nodiscard]] Read<std::unique_ptr<Workbook::State>> open_xls_state(std::string_view bytes,
                                                                    const office_formats::TextLimits& limits);
// The records of a Workbook stream (BIFF8) or a Book stream (BIFF5); copies of shared strings into
// cells may take up to `text_budget` bytes.
[[nodiscard]] Read<std::unique_ptr<Workbook::State>> parse_biff(std::string stream, std::uint64_t text_budget);

// Which cell formats (by index) show dates, from their number format ids and the custom codes.
struct FormatTable {
  std::vector<std::pair<std::uint32_t, std::string>> custom;  // id and code
  std::vector<std::uint32_t> xf_formats;                      // a cell format's number format id
  [[nodiscard]] std::vector<DateFormat> date_formats() const;
};

// A number of a cell with that format.
[[nodiscard]] Value number_value(double number, const std::vector<DateFormat>& formats, std::size_t xf);

}  // namespace extraction::workbook
