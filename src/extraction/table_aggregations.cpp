/*
 * Computes aggregations such as sums and medians over table columns. A specification is first
 * resolved to an operation, a column and a label; rows or cell readings are then fed to an
 * accumulator, and finishing it gives the value that goes into the output record. The accumulator
 * gathers just what the given operation needs, so the same resolved aggregation must be used from
 * the first row to the final record.
 */
#include "extraction/internal/table_aggregations.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "base/unicode_text.h"
#include "base/utf8.h"

namespace extraction::table_compute {

namespace {
// Only operations listed here can be found by name; a new one also needs a name in agg_op_name and
// a place in the error text below.
constexpr AggOp kOps[] = {AggOp::Sum, AggOp::Count, AggOp::CountDistinct, AggOp::Min,
                          AggOp::Max, AggOp::Avg,   AggOp::Median};
}

std::string_view agg_op_name(AggOp op) {
  switch (op) {
    case AggOp::Sum: return "sum";
    case AggOp::Count: return "count";
    case AggOp::CountDistinct: return "countDistinct";
    case AggOp::Min: return "min";
    case AggOp::Max: return "max";
    case AggOp::Avg: return "avg";
    case AggOp::Median: return "median";
  }
  return {};
}

// The operation name is trimmed but compared case-sensitively: " avg " is accepted, "Avg" is not.
// With the column "Preis" and no label of its own, it is labelled "avg(Preis)".
base::Result<ResolvedAgg> resolve_aggregation(const AggregationSpec& spec, const std::vector<TableColumn>& columns) {
  const auto cut = base::trim_unicode_white_space(spec.op);
  const AggOp* found = std::ranges::find(kOps, cut, agg_op_name);
  if (found == std::end(kOps))
    return std::unexpected(
        fmt::format("Unbekannte Aggregation '{}'. Erlaubt: sum, count, countDistinct, min, max, avg, median.", cut));
  ResolvedAgg agg{.op = *found};
  // A column name of nothing but white space counts as no column, which only count accepts.
  const auto column = spec.column ? base::trim_unicode_white_space(*spec.column) : std::string_view();
  if (!column.empty()) {
    ASSIGN_OR_RETURN(const std::size_t index, resolve_column(column, columns));
    agg.column = index;
    agg.column_name = columns[index].name;
    agg.column_type = columns[index].type;
  } else if (agg.op != AggOp::Count) {
    return std::unexpected(
        fmt::format("Die Aggregation '{}' braucht eine Spalte. Nur 'count' geht ohne (zählt dann Zeilen).", spec.op));
  }
  if (spec.label)
    agg.label = *spec.label;
  else if (!agg.column)
    agg.label = "count";
  else
    agg.label = fmt::format("{}({})", agg_op_name(agg.op), *agg.column_name);
  return agg;
}

// The reading keeps a pointer to the cell, so the cell must outlive it. Dates count as their
// serial number, which lets them be compared and averaged; a kind of value not handled here leaves
// the number empty.
CellReading read_cell(const Cell& cell, bool numbers) {
  CellReading reading{.cell = &cell, .blank = is_blank_cell(cell), .parsed = std::nullopt, .number = std::nullopt};
  if (reading.blank || !numbers) return reading;
  if (const auto* value = std::get_if<double>(&cell.value)) {
    reading.number = *value;
  } else if (const auto* date = std::get_if<Date>(&cell.value)) {
    reading.number = date->serial;
  } else if (const auto* text = std::get_if<std::string>(&cell.value)) {
    reading.parsed = parse_number_str(*text);
    if (reading.parsed) reading.number = reading.parsed->value;
  }
  return reading;
}

// Both counts need only the blank flag and the displayed text, so parsing is spared for them.
bool reads_numbers(const ResolvedAgg& agg) {
  return agg.column && agg.op != AggOp::Count && agg.op != AggOp::CountDistinct;
}

void AggAccumulator::take(const ResolvedAgg& agg, const Row& row, IssueMap& issues, NumberFlags& flags) {
  if (!agg.column) return take(agg, nullptr, issues, flags);
  const CellReading reading = read_cell(cell_at(row, *agg.column), reads_numbers(agg));
  take(agg, &reading, issues, flags);
}

// One reading can serve several aggregations of the same cell. It must have been made with numbers
// switched on if reads_numbers holds for any of them; otherwise filled cells would be recorded as
// not numeric.
void AggAccumulator::take(const ResolvedAgg& agg, const CellReading* reading, IssueMap& issues, NumberFlags& flags) {
  if (!agg.column || !reading) {  // count of rows
    ++non_empty;
    return;
  }
  const Cell& cell = *reading->cell;
  if (agg.op == AggOp::Count) {
    if (!reading->blank) ++non_empty;
    return;
  }
  if (agg.op == AggOp::CountDistinct) {
    // Compares the displayed text in lower case, so "Berlin" and "BERLIN" count once.
    if (!reading->blank) distinct.insert(base::unicode_lower(cell.display()));
    return;
  }
  if (reading->blank) return;
  if (reading->parsed) flags.raise(*reading->parsed);
  const std::optional<double>& number = reading->number;
  // Infinities and NaN are recorded as issues and kept out, since a single one would spoil the sum
  // and the average.
  if (!number || !std::isfinite(*number)) {
    issues.record(*agg.column_name, "notNumeric", cell.display());
    return;
  }
  const double x = *number;
  ++number_count;
  sum += x;
  smallest = smallest ? std::min(*smallest, x) : x;
  largest = largest ? std::max(*largest, x) : x;
  // The median alone needs the single values; the other operations manage with running totals.
  if (agg.op == AggOp::Median) numbers.push_back(x);
}

// Without any numbers, the sum is empty rather than 0, as are minimum, maximum, average and
// median; the two counts give 0.
std::optional<double> AggAccumulator::finish(AggOp op) const {
  switch (op) {
    case AggOp::Sum: return number_count ? std::optional(sum) : std::nullopt;
    case AggOp::Count: return static_cast<double>(non_empty);
    case AggOp::CountDistinct: return static_cast<double>(distinct.size());
    case AggOp::Min: return smallest;
    case AggOp::Max: return largest;
    case AggOp::Avg: return number_count ? std::optional(sum / static_cast<double>(number_count)) : std::nullopt;
    case AggOp::Median: {
      if (numbers.empty()) return std::nullopt;
      // Sorts a copy, as this method is const. The values 4, 1, 3, 2 give (2 + 3) * 0.5 = 2.5, and
      // 9, 1, 3 give the middle value 3.
      auto sorted = numbers;
      std::ranges::sort(sorted);
      const std::size_t n = sorted.size();
      return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) * 0.5;
    }
  }
  return std::nullopt;
}

TableValue value_record(const ResolvedAgg& agg, const AggAccumulator& accumulator) {
  const auto value = accumulator.finish(agg.op);
  return TableValue{.label = agg.label,
                    .op = std::string(agg_op_name(agg.op)),
                    .column = agg.column_name,
                    .value = value,
                    .display = render_value(agg.column_type, agg_op_name(agg.op), value)};
}

}  // namespace extraction::table_compute
