#pragma once
// One table for the analysis: the rows of a worksheet or of a delimited text file, as cells of five
// kinds, with the notes about what the loader decided on its own (sheet, separator, charset,
// unreadable dates). Also the texts the analysis shows (cell display, number format, column
// letters, aggregate display), the number reader for amounts written by people and column typing.
//
// Workbooks are parsed in a guard helper ("Die Tabellendatei"); CSV and TSV in process in one pass.
// The size is checked before rows are built: a table above kMaxTableCells is refused with
// too_large_message instead of being loaded.
//
// Thread-safety: pure functions; load_table blocks (call it from a blocking worker).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "extraction/workbook.h"

namespace extraction {
struct JobInput;
}

namespace extraction::table_compute {

struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};
struct Date {
  std::string text;   // as shown: 2024-01-15 or 2024-01-15 08:30:00, or the ISO text as stored
  double serial = 0;  // days since 1899-12-30
  friend bool operator==(const Date&, const Date&) = default;
};
struct Cell {
  // Text is std::string (as read, not trimmed); Number is double.
  std::variant<Empty, std::string, double, bool, Date> value;
  // Empty → "", Text trimmed, Number by format_number, Bool "true"/"false", Date its text.
  [[nodiscard]] std::string display() const;
  friend bool operator==(const Cell&, const Cell&) = default;
};
using Row = std::vector<Cell>;

struct LoadedTable {
  std::string kind;                  // the extension passed in
  std::optional<std::string> sheet;  // absent for csv/tsv
  std::vector<std::string> sheets;   // workbook order; empty for csv/tsv
  std::vector<std::string> notes;    // German, in the order made
  std::vector<Row> rows;
};

// The most cells (rows × longest row) a table may have.
inline constexpr std::uint64_t kMaxTableCells = 2'000'000;
// "Die Tabelle ist mit {rows} Zeilen × {columns} Spalten ({cells} Zellen) zu groß; …" when
// rows × columns exceeds kMaxTableCells (a product beyond 64 bits counts as exceeding).
[[nodiscard]] std::optional<std::string> too_large_message(std::uint64_t rows, std::uint64_t columns);

// `extension` is the lower-case "xlsx", "xlsm", "xls", "ods", "csv" or "tsv"; `sheet` as the user
// gave it. Errors are German texts (a read failure is the system's text).
[[nodiscard]] base::Result<LoadedTable> load_table(const std::filesystem::path& path, std::string_view extension,
                                                   std::optional<std::string_view> sheet);
// The same from bytes the caller has read (through its own descriptor).
[[nodiscard]] base::Result<LoadedTable> load_table_bytes(std::string_view bytes, std::string_view extension,
                                                         std::optional<std::string_view> sheet);
// CSV/TSV only (in process).
[[nodiscard]] base::Result<LoadedTable> load_delimited(std::string_view bytes, std::string_view extension);

// The ISO date in a text as a serial day number (time of day dropped).
[[nodiscard]] std::optional<double> iso_to_serial(std::string_view text);
// One spreadsheet value as a cell.
[[nodiscard]] Cell convert_data(const extraction::workbook::Value& value);
// Keeps the text of an ISO date value iso_to_serial rejects (at most 5 distinct texts).
void collect_broken_date(const extraction::workbook::Value& value, std::vector<std::string>& broken);

// ---- values and rendering ----
[[nodiscard]] std::string format_number(double value);
// Bijective base 26: 0 → "A", 26 → "AA", 16383 → "XFD".
[[nodiscard]] std::string column_letter(std::size_t index);
// Null or absent → "", booleans "true"/"false", numbers as the JSON reader keeps them, strings
// unchanged, arrays and objects "".
[[nodiscard]] std::string json_text(const nlohmann::json* value);
// The display of an aggregate: dates for min/max/median of a "date" column, else format_number.
[[nodiscard]] std::string render_value(std::string_view column_type, std::string_view op, std::optional<double> value);

struct TableColumn {
  std::string letter;
  std::string name;
  std::string type;  // "empty", "date", "boolean", "number", "text", "mixed"
};
struct TableValue {
  std::string label;
  std::string op;
  std::optional<std::string> column;
  std::optional<double> value;
  std::string display;
};
struct IssueBucket {
  std::vector<std::string> examples;  // at most 5, distinct, trimmed, not empty
  std::uint64_t count = 0;
  void record(std::string text);
};
struct TableIssue {
  std::string column;
  std::string reason;
  std::uint64_t count = 0;
  std::vector<std::string> examples;
};

// ---- typing and numbers ----
struct ParsedNumber {
  double value = 0;
  bool percent = false;        // a "%" was dropped; the value is not divided by 100
  bool thousands_dot = false;  // a single dot read as thousands separator (1.234 → 1234)
  bool currency = false;       // a currency code or sign was removed
};
[[nodiscard]] std::optional<ParsedNumber> parse_number_str(std::string_view text);

// From the first 500 data rows at most.
[[nodiscard]] std::string detect_column_type(const std::vector<const Row*>& data, std::size_t index);
// `header` may be null; `data` are the data rows in file order; one column per index < width.
[[nodiscard]] std::vector<TableColumn> describe_columns(const Row* header, const std::vector<const Row*>& data,
                                                        std::size_t width);

// The helper's job behind load_table for workbooks (job_table.cpp).
[[nodiscard]] base::Result<std::string> table_load_job(const extraction::JobInput& input);

}  // namespace extraction::table_compute
