/*
 * Turns filter requests into checked filters and decides for a row whether it stays.
 * resolve_filter runs first and checks operator, comparison value and column, so filter_keeps gets
 * a column index instead of a name. filter_keeps then tests one cell of the row, as a number or as
 * displayed text depending on the operator. The IssueMap and NumberFlags passed in collect what
 * could not be compared and how text was read as numbers, so they add up over the rows of a run.
 */
#include "extraction/internal/table_filters.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <functional>

#include "base/unicode_text.h"
#include "base/utf8.h"

namespace extraction::table_compute {

// The first hash is mixed in shifted as well as plain, so swapping column and reason generally
// gives a different hash.
std::size_t IssueMap::KeyHash::operator()(const std::pair<std::string, std::string>& key) const noexcept {
  const std::size_t a = std::hash<std::string>{}(key.first);
  return a ^ (std::hash<std::string>{}(key.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

// entries_ keeps the buckets in order of first appearance, and index_ maps a key to its position
// there. The position is taken before the entry is appended, so both must grow together. The key
// is copied into index_ first and moved only afterwards.
void IssueMap::record(const std::string& column, std::string_view reason, std::string example) {
  auto key = std::pair{column, std::string(reason)};
  auto found = index_.find(key);
  if (found == index_.end()) {
    found = index_.emplace(key, entries_.size()).first;
    entries_.emplace_back(std::move(key), IssueBucket{});
  }
  entries_[found->second].second.record(std::move(example));
}

std::vector<TableIssue> IssueMap::sorted() const {
  std::vector<TableIssue> issues;
  issues.reserve(entries_.size());
  for (const auto& [key, bucket] : entries_)
    issues.push_back({.column = key.first, .reason = key.second, .count = bucket.count, .examples = bucket.examples});
  // The most frequent issue comes first; the stable sort leaves equal counts in the order they
  // were first recorded.
  std::ranges::stable_sort(issues, std::greater<>{}, &TableIssue::count);
  return issues;
}

namespace {

// Reads a spreadsheet letter as a zero-based index, counting A as 1 in base 26: "AB" gives 1 * 26
// + 2 = 28, so index 27. With fewer than 28 columns it gives nothing. The limit of three letters
// also keeps longer words from being taken for a column.
std::optional<std::size_t> letter_index(std::string_view name, std::size_t columns) {
  name = base::trim_unicode_white_space(name);
  if (name.empty() || name.size() > 3) return std::nullopt;
  std::size_t number = 0;
  for (char c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return std::nullopt;
    number = number * 26 + static_cast<std::size_t>(c - 'A' + 1);
  }
  if (number - 1 >= columns) return std::nullopt;
  return number - 1;
}

std::string_view op_name(FilterOp op) {
  switch (op) {
    case FilterOp::Equals: return "equals";
    case FilterOp::NotEquals: return "notEquals";
    case FilterOp::Contains: return "contains";
    case FilterOp::GreaterThan: return "greaterThan";
    case FilterOp::LessThan: return "lessThan";
    case FilterOp::Between: return "between";
    case FilterOp::IsEmpty: return "isEmpty";
    case FilterOp::IsNotEmpty: return "isNotEmpty";
  }
  return {};
}

bool ascii_equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// The number of a cell; a text reading raises the flags.
std::optional<double> cell_number(const Cell& cell, NumberFlags& flags) {
  if (const auto* number = std::get_if<double>(&cell.value)) return *number;
  // A date compares by its serial, so numeric operators work on date cells too.
  if (const auto* date = std::get_if<Date>(&cell.value)) return date->serial;
  if (const auto* text = std::get_if<std::string>(&cell.value)) {
    if (auto parsed = parse_number_str(*text)) {
      flags.raise(*parsed);
      return parsed->value;
    }
  }
  return std::nullopt;
}

std::optional<double> value_number(const std::optional<RequestValue>& value) {
  if (!value) return std::nullopt;
  if (value->kind == RequestValue::Kind::Number) return value->number;
  if (value->kind == RequestValue::Kind::String)
    if (auto parsed = parse_number_str(value->text)) return parsed->value;
  return std::nullopt;
}

bool cells_equal(const Cell& cell, const std::optional<RequestValue>& value, NumberFlags& flags) {
  // The cell is read as a number only when the value has one, so a text comparison raises no note.
  if (const auto right = value_number(value)) {
    const auto left = cell_number(cell, flags);
    // The tolerance absorbs binary rounding, so 0.1 + 0.2 equals 0.3. A cell without a finite
    // number falls through to the text comparison.
    if (left && std::isfinite(*left)) return std::fabs(*left - *right) < 1e-9;
  }
  const std::string shown = cell.display();
  return ascii_equal_fold(base::trim_unicode_white_space(shown),
                          base::trim_unicode_white_space(value ? std::string_view(value->text) : std::string_view()));
}

}  // namespace

// Tries the exact name, then the name without regard to case, then the column letter. A real
// header therefore beats a letter: if the first column is named "B", the request "B" means that
// one and not the second column. Among equal names the leftmost wins.
base::Result<std::size_t> resolve_column(std::string_view name, const std::vector<TableColumn>& columns) {
  const auto cut = base::trim_unicode_white_space(name);
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i].name == cut) return i;
  const auto lower = base::unicode_lower(cut);
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (base::unicode_lower(columns[i].name) == lower) return i;
  if (auto index = letter_index(cut, columns.size())) return *index;
  std::string listed;
  for (const auto& column : columns) {
    if (!listed.empty()) listed += ", ";
    listed += fmt::format("{} ({})", column.name, column.letter);
  }
  return std::unexpected(fmt::format("Die Spalte '{}' gibt es nicht. Vorhandene Spalten: {}.", name, listed));
}

base::Result<FilterOp> parse_filter_op(std::string_view op) {
  const auto cut = base::trim_unicode_white_space(op);
  // The match is case-sensitive, and an operator missing from this list is refused even if op_name
  // knows it.
  for (auto candidate : {FilterOp::Equals, FilterOp::NotEquals, FilterOp::Contains, FilterOp::GreaterThan,
                         FilterOp::LessThan, FilterOp::Between, FilterOp::IsEmpty, FilterOp::IsNotEmpty})
    if (op_name(candidate) == cut) return candidate;
  return std::unexpected(
      fmt::format("Unbekannter Filter-Operator '{}'. Erlaubt: equals, notEquals, contains, "
                  "greaterThan, lessThan, between, isEmpty, isNotEmpty.",
                  cut));
}

base::Status check_filter_value(FilterOp op, const FilterSpec& spec) {
  if (op == FilterOp::IsEmpty || op == FilterOp::IsNotEmpty) return {};
  if (!spec.value)
    return std::unexpected(fmt::format("Der Filter '{}' auf Spalte '{}' braucht einen Vergleichswert in 'value'.",
                                       base::trim_unicode_white_space(spec.op), spec.column));
  if (op == FilterOp::Between && !spec.value2)
    return std::unexpected(fmt::format(
        "Der Filter 'between' auf Spalte '{}' braucht zusätzlich eine Obergrenze in 'value2'.", spec.column));
  return {};
}

base::Result<ResolvedFilter> resolve_filter(const FilterSpec& spec, const std::vector<TableColumn>& columns) {
  // The operator must be known before the value check, since isEmpty and isNotEmpty need no value
  // and between needs two. The first failing step supplies the error.
  ASSIGN_OR_RETURN(const FilterOp op, parse_filter_op(spec.op));
  TRY(check_filter_value(op, spec));
  ASSIGN_OR_RETURN(const std::size_t column, resolve_column(spec.column, columns));
  return ResolvedFilter{.value = spec.value, .value2 = spec.value2, .column = column, .op = op};
}

// Rows may be shorter than the table is wide; a missing cell reads as empty. The shared static
// cell lets the function return a reference in that case as well.
const Cell& cell_at(const Row& row, std::size_t index) {
  static const Cell kEmpty{};
  return index < row.size() ? row[index] : kEmpty;
}

// Text made up only of white space is blank, while 0 and false are values.
bool is_blank_cell(const Cell& cell) {
  if (std::holds_alternative<Empty>(cell.value)) return true;
  if (const auto* text = std::get_if<std::string>(&cell.value)) return base::trim_unicode_white_space(*text).empty();
  return false;
}

bool filter_keeps(const ResolvedFilter& filter, const Row& row, const std::vector<TableColumn>& columns,
                  IssueMap& issues, NumberFlags& flags) {
  const Cell& cell = cell_at(row, filter.column);
  // Drops the row and leaves a trace, so a row lost to unreadable data can be told from one that
  // failed the test.
  const auto not_comparable = [&] {
    issues.record(columns[filter.column].name, "notComparable", cell.display());
    return false;
  };
  switch (filter.op) {
    case FilterOp::Equals: return cells_equal(cell, filter.value, flags);
    // A blank cell passes notEquals for any value that is not itself blank.
    case FilterOp::NotEquals: return !cells_equal(cell, filter.value, flags);
    case FilterOp::IsEmpty: return is_blank_cell(cell);
    case FilterOp::IsNotEmpty: return !is_blank_cell(cell);
    case FilterOp::Contains: {
      if (!filter.value || filter.value->kind == RequestValue::Kind::Other) return not_comparable();
      return base::unicode_lower(cell.display()).find(base::unicode_lower(filter.value->text)) != std::string::npos;
    }
    case FilterOp::GreaterThan:
    case FilterOp::LessThan:
    case FilterOp::Between: break;
  }
  // Blank cells fail the numeric operators without an issue; only filled cells that give no finite
  // number are recorded below.
  if (is_blank_cell(cell)) return false;
  const auto number = cell_number(cell, flags);
  if (!number || !std::isfinite(*number)) return not_comparable();
  const auto first = value_number(filter.value);
  if (!first) return not_comparable();
  if (filter.op == FilterOp::GreaterThan) return *number > *first;
  if (filter.op == FilterOp::LessThan) return *number < *first;
  const auto second = value_number(filter.value2);
  if (!second) return not_comparable();
  // Both bounds are included and may come in either order: with 10 and 5, a cell of 7 is kept
  // because 5 <= 7 <= 10.
  return std::min(*first, *second) <= *number && *number <= std::max(*first, *second);
}

}  // namespace extraction::table_compute
