#pragma once
// The loaded-table model the analysis works on: cells, column records, values, issues and the
// number reader. Kept here until the table loader's own header takes its place.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace table_compute {

struct Empty {};
struct Date {
  std::string text;
  double serial = 0;
};
struct Cell {
  std::variant<Empty, std::string, double, bool, Date> value;
  [[nodiscard]] std::string display() const;
};
using Row = std::vector<Cell>;

struct LoadedTable {
  std::string kind;
  std::optional<std::string> sheet;
  std::vector<std::string> sheets;
  std::vector<std::string> notes;
  std::vector<Row> rows;
};

struct ParsedNumber {
  double value = 0;
  bool percent = false;
  bool thousands_dot = false;
  bool currency = false;
};
[[nodiscard]] std::optional<ParsedNumber> parse_number_str(std::string_view text);

struct TableColumn {
  std::string letter;
  std::string name;
  std::string type;
};
struct TableValue {
  std::string label;
  std::string op;
  std::optional<std::string> column;
  std::optional<double> value;
  std::string display;
};
struct IssueBucket {
  std::vector<std::string> examples;
  std::uint64_t count = 0;
  void record(std::string text);
};
struct TableIssue {
  std::string column;
  std::string reason;
  std::uint64_t count = 0;
  std::vector<std::string> examples;
};

[[nodiscard]] std::string format_number(double value);
[[nodiscard]] std::string column_letter(std::size_t index);
[[nodiscard]] std::string render_value(std::string_view column_type, std::string_view op, std::optional<double> value);
// `header` may be null; `data` are the data rows in file order.
[[nodiscard]] std::vector<TableColumn> describe_columns(const Row* header, const std::vector<const Row*>& data,
                                                        std::size_t width);

}  // namespace table_compute
