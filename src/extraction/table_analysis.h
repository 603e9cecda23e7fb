#pragma once
// The table analysis over a loaded table: filters, groups by key, aggregates per group,
// sorting and the limit, with the issues and notes a careful answer needs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "extraction/internal/table_aggregations.h"
#include "extraction/internal/table_filters.h"
#include "extraction/table_compute.h"

namespace extraction::table_compute {

struct AnalyzeRequest {
  std::string path;
  std::optional<std::string> sheet;
  std::optional<std::uint32_t> header_row;
  std::vector<AggregationSpec> aggregations;
  std::vector<std::string> group_by;
  std::vector<FilterSpec> filters;
  std::optional<std::string> sort_by;
  std::optional<std::string> sort_direction;
  std::optional<std::uint32_t> limit;
};

struct TableGroup {
  std::vector<std::string> key;
  std::uint64_t rows = 0;
  std::vector<TableValue> values;
};

struct TableAnalysis {
  std::string path;
  std::string kind;
  std::optional<std::string> sheet;
  std::vector<std::string> sheets;
  std::uint32_t header_row = 1;
  std::vector<TableColumn> columns;
  std::uint64_t total_rows = 0;
  std::uint64_t analyzed_rows = 0;
  std::uint64_t filtered_out_rows = 0;
  std::vector<std::string> group_by;
  std::vector<TableGroup> groups;
  std::uint64_t group_count = 0;
  bool groups_truncated = false;
  std::vector<TableIssue> issues;
  std::vector<std::string> notes;
};

[[nodiscard]] base::Status sort_groups(std::vector<TableGroup>& groups, const std::vector<ResolvedAgg>& aggs,
                                       const std::vector<TableColumn>& columns,
                                       const std::vector<std::size_t>& group_columns,
                                       const std::optional<std::string>& sort_by,
                                       const std::optional<std::string>& sort_direction);

// Everything after loading: `path` is the resolved path's text; the table's notes come first.
[[nodiscard]] base::Result<TableAnalysis> analyze_loaded(LoadedTable table, const AnalyzeRequest& request,
                                                         std::string path);

}  // namespace extraction::table_compute
