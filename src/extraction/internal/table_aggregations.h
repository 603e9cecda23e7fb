#pragma once
// The aggregations of a table analysis: resolution of a request's specs, the per-group
// accumulator and the finished values.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "extraction/internal/table_filters.h"
#include "extraction/table_compute.h"

namespace extraction::table_compute {

enum class AggOp { Sum, Count, CountDistinct, Min, Max, Avg, Median };

[[nodiscard]] std::string_view agg_op_name(AggOp op);

struct AggregationSpec {
  std::string op;
  std::optional<std::string> column;
  std::optional<std::string> label;
};

struct ResolvedAgg {
  std::optional<std::size_t> column;
  std::string column_type = "text";
  std::string label;
  std::optional<std::string> column_name;
  AggOp op = AggOp::Count;
};

// A cell as the aggregations of its column see it, read once a row however many there are.
struct CellReading {
  const Cell* cell = nullptr;
  bool blank = true;
  std::optional<ParsedNumber> parsed;  // a text cell read as a number
  std::optional<double> number;
};
// `numbers`: whether an aggregation of the column needs the number (count alone does not).
[[nodiscard]] CellReading read_cell(const Cell& cell, bool numbers);
// Whether the aggregation reads numbers from its column.
[[nodiscard]] bool reads_numbers(const ResolvedAgg& agg);

struct AggAccumulator {
  std::optional<double> smallest;
  std::optional<double> largest;
  std::vector<double> numbers;  // median only
  std::unordered_set<std::string> distinct;
  std::uint64_t non_empty = 0;
  double sum = 0;
  std::uint64_t number_count = 0;

  void take(const ResolvedAgg& agg, const Row& row, IssueMap& issues, NumberFlags& flags);
  // The same with the cell of the aggregation's column read already (none for a count of rows).
  void take(const ResolvedAgg& agg, const CellReading* reading, IssueMap& issues, NumberFlags& flags);
  [[nodiscard]] std::optional<double> finish(AggOp op) const;
};

[[nodiscard]] base::Result<ResolvedAgg> resolve_aggregation(const AggregationSpec& spec,
                                                            const std::vector<TableColumn>& columns);
[[nodiscard]] TableValue value_record(const ResolvedAgg& agg, const AggAccumulator& accumulator);

}  // namespace extraction::table_compute
