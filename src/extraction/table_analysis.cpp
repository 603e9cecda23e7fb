/*
 * Turns a loaded table into grouped and aggregated results in one pass over its data rows.
 * analyze_loaded checks size and header, then resolves aggregations, group columns and filters
 * against the described columns, so an unknown column fails before a row is filtered. A row that
 * passes the filters joins the group with the same key texts and feeds that group's accumulators.
 * Afterwards the groups become value records, sort_groups orders them and the limit cuts the list,
 * in that order. Issues and number flags gathered on the way end up in the result as issues and
 * notes.
 */
#include "extraction/table_analysis.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <unordered_map>

#include "base/utf8.h"

namespace extraction::table_compute {
namespace {

// The multiplication after each part makes the order count, so {"a","b"} and {"b","a"} normally
// get different hashes. Equal keys hash alike, as the group map needs.
struct KeyHash {
  std::size_t operator()(const std::vector<std::string>& key) const noexcept {
    std::size_t h = 0xcbf29ce484222325ULL;
    for (const auto& part : key) h = (h ^ std::hash<std::string>{}(part)) * 0x100000001b3ULL;
    return h;
  }
};

// accumulators[i] belongs to aggs[i], so the vector is created at full size together with the
// group.
struct GroupState {
  std::uint64_t rows = 0;
  std::vector<AggAccumulator> accumulators;
};

// A row without cells is blank too, because all_of holds for an empty range.
bool is_blank_row(const Row& row) { return std::ranges::all_of(row, is_blank_cell); }

// Optional numbers: none below every number; an unordered pair counts as equal.
int compare_values(const std::optional<double>& a, const std::optional<double>& b) {
  // A group without a value therefore comes last in descending order and first in ascending order.
  if (!a || !b) return a ? 1 : (b ? -1 : 0);
  if (*a < *b) return -1;
  if (*a > *b) return 1;
  return 0;
}

}  // namespace

base::Status sort_groups(std::vector<TableGroup>& groups, const std::vector<ResolvedAgg>& aggs,
                         const std::vector<TableColumn>& columns, const std::vector<std::size_t>& group_columns,
                         const std::optional<std::string>& sort_by, const std::optional<std::string>& sort_direction) {
  // Returns before either sort option is read, so an invalid one is reported only when there are
  // at least two groups.
  if (groups.size() < 2) return {};
  bool descending = true;
  if (sort_direction) {
    const auto cut = base::trim_unicode_white_space(*sort_direction);
    if (cut == "asc")
      descending = false;
    else if (cut != "desc")
      return std::unexpected(fmt::format("Unbekannte Sortierrichtung '{}'. Erlaubt: asc, desc.", cut));
  }
  // Without sortBy the first aggregation decides. With no aggregation either, every comparison is
  // a tie and the groups stay in order of first appearance.
  std::optional<std::size_t> by_value = aggs.empty() ? std::nullopt : std::optional<std::size_t>(0);
  std::optional<std::size_t> by_key;
  if (sort_by) {
    const std::string cut(base::trim_unicode_white_space(*sort_by));
    const auto label = std::ranges::find(aggs, cut, &ResolvedAgg::label);
    if (label != aggs.end()) {
      // An aggregation label wins over a column of the same name, since columns are tried only
      // when no label matches.
      by_value = static_cast<std::size_t>(label - aggs.begin());
    } else {
      ASSIGN_OR_RETURN(const std::size_t column, resolve_column(cut, columns));
      const auto at = std::ranges::find(group_columns, column);
      if (at == group_columns.end())
        return std::unexpected(
            fmt::format("sortBy '{}' ist weder eine der angeforderten Aggregationen noch eine groupBy-Spalte.", cut));
      by_value.reset();
      // This is the position within the group key, not the table column: with group columns {4,
      // 2}, sorting by column 2 compares key[1].
      by_key = static_cast<std::size_t>(at - group_columns.begin());
    }
  }
  const auto compare = [&](const TableGroup& a, const TableGroup& b) {
    // Keys compare as text, so "10" sorts before "9" in ascending order.
    if (by_key) return a.key[*by_key].compare(b.key[*by_key]) < 0 ? -1 : (a.key[*by_key] == b.key[*by_key] ? 0 : 1);
    if (!by_value) return 0;
    return compare_values(a.values[*by_value].value, b.values[*by_value].value);
  };
  std::ranges::stable_sort(groups, [&](const TableGroup& a, const TableGroup& b) {
    const int order = compare(a, b);
    // Descending flips the test instead of reversing the result, so tied groups keep their
    // first-seen order in both directions.
    return descending ? order > 0 : order < 0;
  });
  return {};
}

base::Result<TableAnalysis> analyze_loaded(LoadedTable table, const AnalyzeRequest& request, std::string path) {
  const std::uint64_t total = table.rows.size();
  std::size_t width = 0;
  for (const auto& row : table.rows) width = std::max(width, row.size());
  if (auto refusal = too_large_message(total, width)) return std::unexpected(std::move(*refusal));
  if (width == 0) return std::unexpected("Die Tabelle enthält keine Daten.");
  // Counted from 1; 0 means there is no header row. With 3, rows[2] gives the names, data starts
  // at rows[3] and the two rows above are ignored.
  const std::uint32_t header = request.header_row.value_or(1);
  if (total < header)
    return std::unexpected(fmt::format("headerRow {} liegt hinter dem Ende der Tabelle ({} Zeilen).", header, total));

  // These pointers lead into table.rows, which must stay unchanged until the pass below is done.
  std::vector<const Row*> data;
  for (std::size_t i = header; i < table.rows.size(); ++i)
    if (!is_blank_row(table.rows[i])) data.push_back(&table.rows[i]);

  TableAnalysis out;
  out.columns = describe_columns(header >= 1 ? &table.rows[header - 1] : nullptr, data, width);
  const auto& columns = out.columns;

  std::vector<ResolvedAgg> aggs;
  for (const auto& spec : request.aggregations) {
    ASSIGN_OR_RETURN(auto agg, resolve_aggregation(spec, columns));
    aggs.push_back(std::move(agg));
  }
  std::vector<std::size_t> group_columns;
  for (const auto& name : request.group_by) {
    ASSIGN_OR_RETURN(const std::size_t index, resolve_column(name, columns));
    group_columns.push_back(index);
  }
  std::vector<ResolvedFilter> filters;
  for (const auto& spec : request.filters) {
    ASSIGN_OR_RETURN(auto filter, resolve_filter(spec, columns));
    filters.push_back(std::move(filter));
  }

  // The columns the aggregations read, each read once a row: its slot for each aggregation.
  std::vector<std::size_t> read_columns;
  // A slot is read as a number as soon as one of the aggregations sharing it needs numbers.
  std::vector<bool> read_numbers;
  // Runs parallel to aggs. Aggregations on column 2, on no column and on column 2 again give
  // read_columns {2} and slot_of {0, none, 0}.
  std::vector<std::optional<std::size_t>> slot_of;
  for (const auto& agg : aggs) {
    if (!agg.column) {
      slot_of.emplace_back();
      continue;
    }
    auto at = std::ranges::find(read_columns, *agg.column);
    if (at == read_columns.end()) {
      read_columns.push_back(*agg.column);
      read_numbers.push_back(false);
      // push_back may have moved the storage, so the iterator is taken anew.
      at = read_columns.end() - 1;
    }
    const auto slot = static_cast<std::size_t>(at - read_columns.begin());
    read_numbers[slot] = read_numbers[slot] || reads_numbers(agg);
    slot_of.emplace_back(slot);
  }
  std::vector<CellReading> readings(read_columns.size());

  IssueMap issues;
  NumberFlags flags;
  std::unordered_map<std::vector<std::string>, std::size_t, KeyHash> group_index;
  std::vector<std::vector<std::string>> keys;
  std::vector<GroupState> states;
  std::uint64_t analyzed = 0;
  std::vector<std::string> key;
  for (const Row* row : data) {
    // all_of stops at the first filter that rejects the row, so later filters add no issues or
    // flags for it.
    const bool kept = std::ranges::all_of(
        filters, [&](const ResolvedFilter& filter) { return filter_keeps(filter, *row, columns, issues, flags); });
    if (!kept) continue;
    ++analyzed;
    key.clear();
    // Grouping goes by display text, so the number 5 and the text " 5 " share a group. Without
    // group columns the key is empty and all kept rows form one group.
    for (const std::size_t column : group_columns) key.push_back(cell_at(*row, column).display());
    auto found = group_index.find(key);
    if (found == group_index.end()) {
      // The map stores the index that keys and states are about to share, so both must grow
      // together here.
      found = group_index.emplace(key, states.size()).first;
      keys.push_back(key);
      states.push_back(GroupState{.rows = 0, .accumulators = std::vector<AggAccumulator>(aggs.size())});
    }
    GroupState& state = states[found->second];
    ++state.rows;
    for (std::size_t c = 0; c < read_columns.size(); ++c)
      readings[c] = read_cell(cell_at(*row, read_columns[c]), read_numbers[c]);
    for (std::size_t i = 0; i < aggs.size(); ++i)
      state.accumulators[i].take(aggs[i], slot_of[i] ? &readings[*slot_of[i]] : nullptr, issues, flags);
  }

  std::vector<TableGroup> groups;
  groups.reserve(keys.size());
  for (std::size_t g = 0; g < keys.size(); ++g) {
    TableGroup group{.key = std::move(keys[g]), .rows = states[g].rows, .values = {}};
    for (std::size_t i = 0; i < aggs.size(); ++i)
      group.values.push_back(value_record(aggs[i], states[g].accumulators[i]));
    groups.push_back(std::move(group));
  }
  out.group_count = groups.size();
  // Sorting has to come before the limit, or the cut would keep the first groups seen instead of
  // the top ones.
  TRY(sort_groups(groups, aggs, columns, group_columns, request.sort_by, request.sort_direction));

  out.notes = std::move(table.notes);
  // 50 groups by default and 1000 at most: a request for 5000 gets 1000.
  const std::uint32_t limit = request.limit ? std::min<std::uint32_t>(*request.limit, 1000) : 50;
  if (groups.size() > limit) {
    groups.resize(limit);
    out.groups_truncated = true;
    out.notes.push_back(
        fmt::format("Von {} Gruppen werden {} zurückgegeben. Über 'limit' mehr anfordern oder die Filter enger fassen.",
                    out.group_count, limit));
  }
  if (flags.thousands_dot)
    out.notes.emplace_back(
        "Werte der Form '1.234' wurden als Tausenderpunkt gelesen (also 1234), nicht als Dezimalpunkt. Falls das "
        "Dokument englisch formatiert ist, ist diese Zahl um den Faktor 1000 zu groß.");
  if (flags.percent)
    out.notes.emplace_back("Prozentzeichen wurden entfernt; '15%' wurde als 15 gerechnet, nicht als 0,15.");
  if (flags.currency) out.notes.emplace_back("Währungssymbole und -kürzel wurden vor dem Rechnen entfernt.");

  out.path = base::utf8_lossy(path);
  out.kind = std::move(table.kind);
  out.sheet = std::move(table.sheet);
  out.sheets = std::move(table.sheets);
  out.header_row = header;
  // Blank rows are already left out here, so this can be smaller than the row count used for the
  // size and header checks.
  out.total_rows = data.size();
  out.analyzed_rows = analyzed;
  out.filtered_out_rows = out.total_rows - analyzed;
  for (const std::size_t column : group_columns) out.group_by.push_back(columns[column].name);
  out.groups = std::move(groups);
  out.issues = issues.sorted();
  return out;
}

}  // namespace extraction::table_compute
