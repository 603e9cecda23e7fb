#pragma once
// How an analysis request names a column, and the row filters: their validation, resolution and
// the test of one data row, with the issues and number-reading facts a test records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "extraction/table_compute.h"

namespace extraction::table_compute {

// A JSON value of a request, as far as the analysis looks at it: its kind, its text
// (json_text: a number as the JSON reader wrote it) and, for a number, its value.
struct RequestValue {
  enum class Kind { Bool, Number, String, Other };
  Kind kind = Kind::Other;
  std::string text;
  double number = 0;
  bool flag = false;
};

struct FilterSpec {
  std::string column;
  std::string op;
  std::optional<RequestValue> value;  // null counts as absent
  std::optional<RequestValue> value2;
};

enum class FilterOp { Equals, NotEquals, Contains, GreaterThan, LessThan, Between, IsEmpty, IsNotEmpty };

struct ResolvedFilter {
  std::optional<RequestValue> value;
  std::optional<RequestValue> value2;
  std::size_t column = 0;
  FilterOp op = FilterOp::Equals;
};

// What number readings of cell texts met during a pass; they become notes.
struct NumberFlags {
  bool thousands_dot = false;
  bool percent = false;
  bool currency = false;
  void raise(const ParsedNumber& parsed) {
    thousands_dot |= parsed.thousands_dot;
    percent |= parsed.percent;
    currency |= parsed.currency;
  }
};

// Issues by (column name, reason); `order` keeps first appearance so equal counts sort the same
// way on every run.
class IssueMap {
 public:
  void record(const std::string& column, std::string_view reason, std::string example);
  // Largest count first; equal counts in the order they first appeared.
  [[nodiscard]] std::vector<TableIssue> sorted() const;

 private:
  struct KeyHash {
    std::size_t operator()(const std::pair<std::string, std::string>& key) const noexcept;
  };
  std::unordered_map<std::pair<std::string, std::string>, std::size_t, KeyHash> index_;
  std::vector<std::pair<std::pair<std::string, std::string>, IssueBucket>> entries_;
};

[[nodiscard]] base::Result<std::size_t> resolve_column(std::string_view name, const std::vector<TableColumn>& columns);
[[nodiscard]] base::Result<FilterOp> parse_filter_op(std::string_view op);
[[nodiscard]] base::Status check_filter_value(FilterOp op, const FilterSpec& spec);
[[nodiscard]] base::Result<ResolvedFilter> resolve_filter(const FilterSpec& spec,
                                                          const std::vector<TableColumn>& columns);

// The cell at `index`, an empty one when the row is shorter.
[[nodiscard]] const Cell& cell_at(const Row& row, std::size_t index);
[[nodiscard]] bool is_blank_cell(const Cell& cell);

// Keep (true) or reject the row.
[[nodiscard]] bool filter_keeps(const ResolvedFilter& filter, const Row& row, const std::vector<TableColumn>& columns,
                                IssueMap& issues, NumberFlags& flags);

}  // namespace extraction::table_compute
