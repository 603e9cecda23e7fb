/*
 * Checks the analysis of an already loaded table, from the request's words to the finished groups.
 * Names of columns, operators and aggregations are resolved against the header first; rows then
 * pass the filters, feed one accumulator per aggregation and are grouped, sorted and cut to the
 * limit. Along the way an IssueMap gathers cells that could not be used and NumberFlags remembers
 * how numbers were read, which later turns into notes. The early tests drive these steps one by
 * one, the later ones run them together through analyze_loaded. The German messages are compared
 * word for word, so a change of wording has to be made here too.
 */
#include "extraction/table_analysis.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace extraction::table_compute {
namespace {

Cell text(std::string s) { return Cell{std::move(s)}; }
Cell num(double v) { return Cell{v}; }
// The text and the serial are given separately and nothing here checks that they agree, so a test
// has to pass a matching pair.
Cell date(std::string t, double serial) { return Cell{Date{std::move(t), serial}}; }
Cell boolean(bool b) { return Cell{b}; }
Cell empty() { return Cell{}; }

RequestValue str(std::string s) { return {.kind = RequestValue::Kind::String, .text = std::move(s)}; }
// Carries the number and the text it was written as, because "contains" searches for the text
// while comparisons use the number.
RequestValue number(double v, std::string shown) {
  return {.kind = RequestValue::Kind::Number, .text = std::move(shown), .number = v};
}

// The first row serves as the header unless the request sets header_row.
LoadedTable table(std::vector<Row> rows) {
  return {.kind = "csv", .sheet = {}, .sheets = {}, .notes = {}, .rows = rows};
}

// Letters follow from the position, and the type is "text" throughout. A test that depends on
// another type has to set it afterwards.
std::vector<TableColumn> cols(std::initializer_list<std::string> names) {
  std::vector<TableColumn> out;
  for (const auto& n : names) out.push_back({.letter = column_letter(out.size()), .name = n, .type = "text"});
  return out;
}

// Falls back to an empty analysis on failure, so the calling test goes on and reports its own
// mismatches instead of reading a missing value. The error is streamed only when the expectation
// fails, so error() is not called on a success.
TableAnalysis run(LoadedTable t, AnalyzeRequest request) {
  auto result = analyze_loaded(std::move(t), request, "/w/t.csv");
  EXPECT_TRUE(result.has_value()) << result.error();
  return result.value_or(TableAnalysis{});
}

// Returns an empty string when the analysis unexpectedly succeeds, so a comparison with the
// expected message fails as well.
std::string error_of(LoadedTable t, AnalyzeRequest request) {
  auto result = analyze_loaded(std::move(t), request, "/w/t.csv");
  EXPECT_FALSE(result.has_value());
  return result ? std::string() : result.error();
}

TEST(TableColumns, ResolveColumnByNameThenCaseThenLetter) {
  // The names are chosen to collide. "UMSATZ" matches two columns when case is ignored and the
  // first one wins, and "b" finds the column named B at index 2 rather than the column with letter
  // B at index 1. Letters come last, so "d" reaches Region only because no column has that name.
  const auto columns = cols({"Umsatz", "umsatz", "B", "Region"});
  struct Case {
    std::string name;
    std::optional<std::size_t> index;
  } cases[] = {{"umsatz", 1},
               {"UMSATZ", 0},
               {" Umsatz ", 0},
               {"b", 2},
               {"B", 2},
               {"d", 3},
               {"A", 0},
               {"e", std::nullopt},
               {"aa", std::nullopt},
               {"ZZZZ", std::nullopt},
               {"1", std::nullopt}};
  for (const auto& c : cases) {
    const auto got = resolve_column(c.name, columns);
    if (c.index) {
      // Must stop here on a failure, since the next line reads the value.
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *c.index) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), fmt::format("Die Spalte '{}' gibt es nicht. Vorhandene Spalten: Umsatz (A), umsatz (B), B "
                                         "(C), Region (D).",
                                         c.name));
    }
  }
  // With 27 columns the letter AA exists and means index 26, while among the four columns above it
  // was refused. The shared name "x" keeps the lookup by name out of the way.
  std::vector<TableColumn> wide;
  for (std::size_t i = 0; i < 27; ++i) wide.push_back({.letter = column_letter(i), .name = "x", .type = "text"});
  EXPECT_EQ(resolve_column("aa", wide).value_or(0), 26u);
}

TEST(TableFilters, OperatorsAndValueChecks) {
  // Blanks around an operator are trimmed, but its case counts: "isempty" is refused although
  // "isEmpty" is allowed.
  EXPECT_EQ(parse_filter_op(" between ").value(), FilterOp::Between);
  EXPECT_EQ(parse_filter_op("isempty").error(),
            "Unbekannter Filter-Operator 'isempty'. Erlaubt: equals, notEquals, contains, greaterThan, lessThan, "
            "between, isEmpty, isNotEmpty.");
  const auto columns = cols({"Betrag"});
  // Both the operator and the column are wrong here, and the operator is reported. The first 27
  // bytes are exactly "Unbekannter Filter-Operator".
  EXPECT_EQ(resolve_filter({.column = "nope", .op = "bad"}, columns).error().substr(0, 27),
            "Unbekannter Filter-Operator");
  // Column " x " does not exist either, yet the missing value is reported first. The message
  // quotes operator as resolved and column as it was typed, blanks included.
  EXPECT_EQ(resolve_filter({.column = " x ", .op = " equals "}, columns).error(),
            "Der Filter 'equals' auf Spalte ' x ' braucht einen Vergleichswert in 'value'.");
  EXPECT_EQ(resolve_filter({.column = "Betrag", .op = "between", .value = number(1, "1")}, columns).error(),
            "Der Filter 'between' auf Spalte 'Betrag' braucht zusätzlich eine Obergrenze in 'value2'.");
  EXPECT_TRUE(resolve_filter({.column = "Betrag", .op = "isEmpty"}, columns));
}

// Rows kept by one filter over a column of mixed cells.
TEST(TableFilters, RowTestPerOperator) {
  // The kept lists below are indexes into this vector. It mixes numbers, texts that read as
  // numbers, two kinds of emptiness, a boolean and its text twin, and a date that compares by its
  // serial.
  const std::vector<Cell> cells = {text("1.234"),
                                   num(1234),
                                   text("n/a"),
                                   empty(),
                                   text("  "),
                                   num(5),
                                   num(15),
                                   boolean(true),
                                   text("TRUE"),
                                   num(10),
                                   date("2024-01-15", 45306)};
  struct Case {
    FilterSpec spec;
    std::vector<std::size_t> kept;
    // Cells that could not be compared. For greaterThan 100 these are "n/a", true and "TRUE",
    // while the empty and the blank cell are passed over silently. With the bound "abc" each of
    // the nine cells that are not empty counts, and a "contains" value of kind Other counts all
    // eleven.
    std::uint64_t issues;
    // Whether "1.234" was read with its dot as a thousands separator. This is set by the reading
    // itself, even when the row is then dropped, as with the bound "abc".
    bool thousands;
  } cases[] = {
      {{.column = "A", .op = "equals", .value = number(1234, "1234")}, {0, 1}, 0, true},
      {{.column = "A", .op = "equals", .value = str("")}, {3, 4}, 0, false},
      {{.column = "A", .op = "notEquals", .value = str("")}, {0, 1, 2, 5, 6, 7, 8, 9, 10}, 0, false},
      {{.column = "A", .op = "equals", .value = RequestValue{.kind = RequestValue::Kind::Bool, .text = "true"}},
       {7, 8},
       0,
       false},
      {{.column = "A", .op = "contains", .value = number(5, "5")}, {5, 6, 10}, 0, false},
      {{.column = "A", .op = "contains", .value = RequestValue{.kind = RequestValue::Kind::Other}}, {}, 11, false},
      {{.column = "A", .op = "greaterThan", .value = number(100, "100")}, {0, 1, 10}, 3, true},
      {{.column = "A", .op = "lessThan", .value = str("abc")}, {}, 9, true},
      {{.column = "A", .op = "between", .value = number(10, "10"), .value2 = number(5, "5")}, {5, 9}, 3, true},
      {{.column = "A", .op = "isEmpty", .value = str("x")}, {3, 4}, 0, false},
      {{.column = "A", .op = "isNotEmpty"}, {0, 1, 2, 5, 6, 7, 8, 9, 10}, 0, false},
  };
  const auto columns = cols({"Wert"});
  for (const auto& c : cases) {
    // The specs name the column by its letter A, yet issues must carry the header name "Wert", as
    // checked below.
    const auto filter = resolve_filter(c.spec, columns).value();
    // Fresh for each case, because filter_keeps adds to both and counts from one operator would
    // leak into the next.
    IssueMap issues;
    NumberFlags flags;
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < cells.size(); ++i)
      if (filter_keeps(filter, Row{cells[i]}, columns, issues, flags)) kept.push_back(i);
    EXPECT_EQ(kept, c.kept) << c.spec.op;
    const auto sorted = issues.sorted();
    EXPECT_EQ(sorted.empty() ? 0 : sorted[0].count, c.issues) << c.spec.op;
    if (!sorted.empty()) {
      EXPECT_EQ(sorted[0].column, "Wert");
    }
    EXPECT_EQ(flags.thousands_dot, c.thousands) << c.spec.op;
  }
  // A row shorter than the column counts as empty.
  const auto filter = resolve_filter({.column = "B", .op = "isEmpty"}, cols({"a", "b"})).value();
  IssueMap issues;
  NumberFlags flags;
  EXPECT_TRUE(filter_keeps(filter, Row{text("x")}, cols({"a", "b"}), issues, flags));
}

TEST(TableAggregations, ResolutionAndLabels) {
  const auto columns = cols({"Umsatz"});
  // The default label takes the column's name from the header, not the spelling in the request,
  // and the trimmed operator.
  EXPECT_EQ(resolve_aggregation({.op = " sum ", .column = "umsatz"}, columns).value().label, "sum(Umsatz)");
  EXPECT_EQ(resolve_aggregation({.op = "count"}, columns).value().label, "count");
  // A blank column counts as none, which "count" allows: it then counts rows.
  EXPECT_EQ(resolve_aggregation({.op = "count", .column = "  "}, columns).value().column, std::nullopt);
  // An empty label that was given on purpose stays empty and is not replaced by the default
  // "max(Umsatz)".
  EXPECT_EQ(resolve_aggregation({.op = "max", .column = "A", .label = ""}, columns).value().label, "");
  EXPECT_EQ(resolve_aggregation({.op = "Sum", .column = "A"}, columns).error(),
            "Unbekannte Aggregation 'Sum'. Erlaubt: sum, count, countDistinct, min, max, avg, median.");
  EXPECT_EQ(resolve_aggregation({.op = " avg "}, columns).error(),
            "Die Aggregation ' avg ' braucht eine Spalte. Nur 'count' geht ohne (zählt dann Zeilen).");
  EXPECT_EQ(resolve_aggregation({.op = "min", .column = "Q"}, columns).error(),
            "Die Spalte 'Q' gibt es nicht. Vorhandene Spalten: Umsatz (A).");
}

TEST(TableAggregations, EachOperator) {
  struct Case {
    std::string op;
    std::vector<Cell> cells;
    // No value means that no cell could be read as a number. A sum over such cells is missing
    // rather than 0, and its display is empty.
    std::optional<double> value;
    std::string display;
    // Empty cells raise no issue. In the first sum "15%" adds 15, not 0.15, giving 16 with "x" as
    // the one issue; in the max case the boolean is refused as a number.
    std::uint64_t issues;
  } cases[] = {
      {"sum", {num(1), text("15%"), text("x"), empty()}, 16, "16", 1},
      {"sum", {text("a"), empty()}, std::nullopt, "", 1},
      {"count", {text("a"), empty(), text(" "), num(0), boolean(false)}, 3, "3", 0},
      {"countDistinct", {text("Berlin"), text("berlin"), text("BERLIN"), num(1), text("1")}, 2, "2", 0},
      {"min", {num(4), num(-2.5), num(9)}, -2.5, "-2.5", 0},
      {"max", {num(4), boolean(true), num(9)}, 9, "9", 1},
      {"avg", {num(10), text("x"), empty()}, 10, "10", 1},
      {"median", {num(3), num(1), num(2)}, 2, "2", 0},
      {"median", {num(4), num(1), num(3), num(2)}, 2.5, "2.5", 0},
      {"median", {}, std::nullopt, "", 0},
  };
  const auto columns = cols({"Wert"});
  for (const auto& c : cases) {
    const auto agg = resolve_aggregation({.op = c.op, .column = "Wert"}, columns).value();
    // Holds the running state of one aggregation for one group, so each case needs its own. Cells
    // go in through take, and value_record reads the result at the end.
    AggAccumulator acc;
    IssueMap issues;
    NumberFlags flags;
    for (const auto& cell : c.cells) acc.take(agg, Row{cell}, issues, flags);
    const auto value = value_record(agg, acc);
    // Two results are easy to misjudge: countDistinct ignores case and compares displays, so three
    // spellings of Berlin are one and the number 1 equals the text "1", giving 2. An even median
    // is the mean of the middle pair, (2 + 3) / 2 = 2.5.
    EXPECT_EQ(value.value, c.value) << c.op;
    EXPECT_EQ(value.display, c.display) << c.op;
    EXPECT_EQ(value.op, c.op);
    const auto sorted = issues.sorted();
    EXPECT_EQ(sorted.empty() ? 0 : sorted[0].count, c.issues) << c.op;
    if (!sorted.empty()) {
      EXPECT_EQ(sorted[0].reason, "notNumeric");
    }
  }
  // A date column's min shows a date, its sum a number.
  auto date_columns = cols({"Tag"});
  // The display depends on this type, not on the cells being dates; cols() leaves it at "text".
  date_columns[0].type = "date";
  // The largest serial 45307.9 is shown as its day with the time dropped. The sum 45306 + 45307.9
  // = 90613.9 is no date and stays a number.
  for (const auto& [op, shown] : {std::pair{"max", "2024-01-16"}, std::pair{"sum", "90613.9"}}) {
    const auto agg = resolve_aggregation({.op = op, .column = "Tag"}, date_columns).value();
    AggAccumulator acc;
    IssueMap issues;
    NumberFlags flags;
    acc.take(agg, Row{date("2024-01-15", 45306)}, issues, flags);
    acc.take(agg, Row{date("2024-01-16T21:36", 45307.9)}, issues, flags);
    EXPECT_EQ(value_record(agg, acc).display, shown) << op;
  }
}

// Region, Betrag
std::vector<Row> sales() {
  // Seven rows follow the header, but one has no cells and the last holds just a blank and an
  // empty cell. Both are left out, so the tests count five rows.
  return {{text("Region"), text("Betrag")}, {text("Nord"), text("1.234")},
          {text("Süd"), num(10)},           {},
          {text("Nord"), text("n/a")},      {text("Ost"), num(10)},
          {text("Süd"), text("15%")},       {text(" "), empty()}};
}

TEST(TableAnalysis, GroupsIssuesAndNotesInOrder) {
  const auto result = run(
      table(sales()), {.aggregations = {{.op = "sum", .column = "Betrag"}, {.op = "count"}}, .group_by = {"region"}});
  EXPECT_EQ(result.total_rows, 5u);
  EXPECT_EQ(result.analyzed_rows, 5u);
  EXPECT_EQ(result.group_by, std::vector<std::string>{"Region"});
  ASSERT_EQ(result.groups.size(), 3u);
  // No sort was asked for, so groups come by the sum from high to low: 1234, 25, 10.
  EXPECT_EQ(result.groups[0].key, std::vector<std::string>{"Nord"});
  EXPECT_EQ(result.groups[0].values[0].value, 1234);
  // The row with "n/a" still belongs to its group although it adds nothing to the sum.
  EXPECT_EQ(result.groups[0].rows, 2u);
  EXPECT_EQ(result.groups[1].key, std::vector<std::string>{"Süd"});
  // 10 from the number and 15 from "15%".
  EXPECT_EQ(result.groups[1].values[0].value, 25);
  EXPECT_EQ(result.groups[2].key, std::vector<std::string>{"Ost"});
  ASSERT_EQ(result.issues.size(), 1u);
  EXPECT_EQ(result.issues[0].examples, std::vector<std::string>{"n/a"});
  ASSERT_EQ(result.notes.size(), 2u);
  EXPECT_TRUE(result.notes[0].starts_with("Werte der Form '1.234'"));
  EXPECT_TRUE(result.notes[1].starts_with("Prozentzeichen"));
  EXPECT_EQ(result.columns[1].type, "number");  // four of five read as numbers
}

TEST(TableAnalysis, AggregationsOfOneColumnEachGetWhatTheyWouldAlone) {
  // A count first: the column's cells are still read as numbers for the sum and the max after it.
  const std::vector<Row> rows = {{text("Wert")}, {num(1)}, {text("15%")}, {text("x")}, {}, {text(" 2 ")}};
  const std::vector<AggregationSpec> together = {{.op = "count", .column = "Wert"},
                                                 {.op = "sum", .column = "Wert"},
                                                 {.op = "countDistinct", .column = "Wert"},
                                                 {.op = "max", .column = "Wert"},
                                                 {.op = "count"}};
  const auto all = run(table(rows), {.aggregations = together});
  ASSERT_EQ(all.groups.size(), 1u);
  ASSERT_EQ(all.groups[0].values.size(), together.size());
  // Each aggregation also runs alone and has to give the same value, so sharing the reading of a
  // column cannot change a result.
  for (std::size_t i = 0; i < together.size(); ++i) {
    const auto alone = run(table(rows), {.aggregations = {together[i]}});
    ASSERT_EQ(alone.groups.size(), 1u);
    EXPECT_EQ(all.groups[0].values[i].value, alone.groups[0].values[0].value) << together[i].op;
  }
  // 1 + 15 + 2: the padded text " 2 " is read as a number too.
  EXPECT_EQ(all.groups[0].values[1].value, 18);
  EXPECT_EQ(all.groups[0].values[3].value, 15);
  ASSERT_EQ(all.issues.size(), 1u);
  EXPECT_EQ(all.issues[0].count, 2u) << "'x' counted once for the sum and once for the max";
  // Both the sum and the max read "15%", but the note appears once.
  ASSERT_EQ(all.notes.size(), 1u);
  EXPECT_TRUE(all.notes[0].starts_with("Prozentzeichen"));
}

TEST(TableAnalysis, FilterOnlyReadingRaisesNoteAndFilteredCounts) {
  const auto result =
      run(table(sales()), {.aggregations = {{.op = "count"}},
                           .filters = {{.column = "Betrag", .op = "equals", .value = number(1234, "1234")}}});
  // Five rows hold data; "1.234" matches 1234 and the other four are filtered out.
  EXPECT_EQ(result.analyzed_rows, 1u);
  EXPECT_EQ(result.filtered_out_rows, 4u);
  ASSERT_EQ(result.groups.size(), 1u);
  // Without groupBy the remaining rows form one group with an empty key.
  EXPECT_TRUE(result.groups[0].key.empty());
  // 1.234 and 15% were read for the filter only; both notes still come.
  ASSERT_EQ(result.notes.size(), 2u);
  EXPECT_TRUE(result.notes[0].starts_with("Werte der Form"));
  EXPECT_TRUE(result.notes[1].starts_with("Prozentzeichen"));
  const auto none = run(table(sales()), {.aggregations = {{.op = "count"}},
                                         .filters = {{.column = "Region", .op = "equals", .value = str("West")}}});
  // When no row is left there is no group at all, not one with a count of 0.
  EXPECT_EQ(none.group_count, 0u);
  EXPECT_FALSE(none.groups_truncated);
  EXPECT_EQ(none.filtered_out_rows, 5u);
}

TEST(TableAnalysis, IssuesWithEqualCountsKeepFirstAppearance) {
  std::vector<Row> rows = {{text("a"), text("b"), text("c")}};
  // Within a row the cells are met in the order of the aggregations, c, b, a, not in that of the
  // columns. The second row then adds another bad cell to a.
  rows.push_back({text("x"), text("y"), text("z")});
  rows.push_back({text("x"), num(1), num(1)});
  // The second run has to give the same order, so ties cannot rest on anything that varies between
  // calls.
  for (int run_no = 0; run_no < 2; ++run_no) {
    const auto result = run(
        table(rows),
        {.aggregations = {{.op = "sum", .column = "c"}, {.op = "sum", .column = "b"}, {.op = "sum", .column = "a"}}});
    ASSERT_EQ(result.issues.size(), 3u);
    EXPECT_EQ(result.issues[0].column, "a");  // two bad cells
    EXPECT_EQ(result.issues[0].count, 2u);
    EXPECT_EQ(result.issues[1].column, "c");  // one each: c was met before b
    EXPECT_EQ(result.issues[2].column, "b");
  }
}

TEST(TableAnalysis, SortingKeysTiesAndDirections) {
  std::vector<Row> rows = {{text("k"), text("v")}};
  for (const auto* k : {"9", "100", "1.0", "10", "1"}) rows.push_back({text(k), num(1)});
  // Reads the first key part, so it needs a request with exactly one or more groupBy columns;
  // without one the key is empty.
  auto keys = [](const TableAnalysis& a) {
    std::vector<std::string> out;
    for (const auto& g : a.groups) out.push_back(g.key[0]);
    return out;
  };
  const AnalyzeRequest base{.aggregations = {{.op = "sum", .column = "v", .label = "s"}}, .group_by = {"k"}};
  auto asc = base;
  // Blanks around the sort column and the direction are trimmed. The keys compare as text here,
  // which puts "100" before "9".
  asc.sort_by = " k ";
  asc.sort_direction = " asc ";
  EXPECT_EQ(keys(run(table(rows), asc)), (std::vector<std::string>{"1", "1.0", "10", "100", "9"}));
  // "1.0" is a text cell here, so it keeps its own group; ties keep first appearance both ways.
  EXPECT_EQ(keys(run(table(rows), base)), (std::vector<std::string>{"9", "100", "1.0", "10", "1"}));
  auto by_label = base;
  by_label.sort_by = "s";
  by_label.sort_direction = "asc";
  EXPECT_EQ(keys(run(table(rows), by_label)), (std::vector<std::string>{"9", "100", "1.0", "10", "1"}));

  auto bad_dir = base;
  bad_dir.sort_direction = " up ";
  EXPECT_EQ(error_of(table(rows), bad_dir), "Unbekannte Sortierrichtung 'up'. Erlaubt: asc, desc.");
  auto not_grouped = base;
  // Column v exists but is not grouped by, so it has no single value per group to sort on. An
  // unknown name such as "zz" gets the message about columns instead.
  not_grouped.sort_by = "v";
  EXPECT_EQ(error_of(table(rows), not_grouped),
            "sortBy 'v' ist weder eine der angeforderten Aggregationen noch eine groupBy-Spalte.");
  auto missing = base;
  missing.sort_by = "zz";
  EXPECT_EQ(error_of(table(rows), missing), "Die Spalte 'zz' gibt es nicht. Vorhandene Spalten: k (A), v (B).");
  // One group: a bad direction is never looked at.
  std::vector<Row> one = {{text("k")}, {text("x")}};
  EXPECT_TRUE(analyze_loaded(table(one), {.aggregations = {{.op = "count"}}, .sort_direction = "up"}, "/p"));

  // Missing values sort last descending, first ascending.
  std::vector<Row> gaps = {{text("k"), text("v")}, {text("a"), text("x")}, {text("b"), num(2)}, {text("c"), num(3)}};
  // Group a holds only the text "x", so its max is missing; b has 2 and c has 3.
  auto desc = AnalyzeRequest{.aggregations = {{.op = "max", .column = "v"}}, .group_by = {"k"}};
  EXPECT_EQ(keys(run(table(gaps), desc)), (std::vector<std::string>{"c", "b", "a"}));
  desc.sort_direction = "asc";
  EXPECT_EQ(keys(run(table(gaps), desc)), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(TableAnalysis, KeysAreDisplaysAndLabelsWinOverColumns) {
  const std::vector<Row> rows = {
      {text("k"), text("n")}, {num(1), num(3)}, {num(1.0), num(4)}, {text("Berlin"), num(1)}, {text("berlin"), num(9)}};
  // sortBy "n" names both a label and a column outside groupBy: the label wins.
  const auto result = run(table(rows), {.aggregations = {{.op = "sum", .column = "n", .label = "n"}},
                                        .group_by = {"k"},
                                        .sort_by = "n",
                                        .sort_direction = "asc"});
  ASSERT_EQ(result.groups.size(), 3u);
  // The sums in ascending order are 1, 3 + 4 = 7, and 9. Grouping keeps "Berlin" and "berlin"
  // apart, unlike countDistinct, which ignores case.
  EXPECT_EQ(result.groups[0].key, std::vector<std::string>{"Berlin"});
  EXPECT_EQ(result.groups[1].key, std::vector<std::string>{"1"});
  EXPECT_EQ(result.groups[1].rows, 2u);
  EXPECT_EQ(result.groups[2].key, std::vector<std::string>{"berlin"});
}

TEST(TableAnalysis, LimitAndItsNote) {
  std::vector<Row> rows = {{text("k")}};
  for (int i = 0; i < 120; ++i) rows.push_back({text(std::to_string(i))});
  struct Case {
    // Without a limit 50 groups come back. A limit of 0 is taken literally and returns none, still
    // with the note.
    std::optional<std::uint32_t> limit;
    std::size_t groups;
    bool truncated;
  } cases[] = {{std::nullopt, 50, true}, {0, 0, true}, {5000, 120, false}, {120, 120, false}, {119, 119, true}};
  for (const auto& c : cases) {
    const auto result = run(table(rows), {.aggregations = {{.op = "count"}}, .group_by = {"k"}, .limit = c.limit});
    EXPECT_EQ(result.groups.size(), c.groups);
    // The count covers all groups found, before the limit cuts the list.
    EXPECT_EQ(result.group_count, 120u);
    EXPECT_EQ(result.groups_truncated, c.truncated);
    if (c.truncated) {
      EXPECT_EQ(result.notes, std::vector<std::string>{fmt::format(
                                  "Von 120 Gruppen werden {} zurückgegeben. Über 'limit' mehr anfordern oder die "
                                  "Filter enger fassen.",
                                  c.groups)});
    } else {
      EXPECT_TRUE(result.notes.empty());
    }
  }
}

TEST(TableAnalysis, SizeHeaderRowAndEmptyRefusals) {
  // Exactly 2000000 cells are still allowed; 666667 × 3 = 2000001 is the first step past it.
  EXPECT_FALSE(too_large_message(1'000'000, 2));
  EXPECT_EQ(too_large_message(666'667, 3).value_or(""),
            "Die Tabelle ist mit 666667 Zeilen × 3 Spalten (2000001 Zellen) zu groß; das Limit liegt bei 2000000 "
            "Zellen. Ein einzelnes Tabellenblatt über 'sheet' auswählen oder die Datei vorher aufteilen.");
  // 2^40 × 2^40 is 2^80, which wraps to 0 in 64 bits. The size check must refuse it all the same.
  EXPECT_TRUE(too_large_message(1ULL << 40, 1ULL << 40));
  // The analysis itself refuses a table past the limit (a loader that let one through).
  std::vector<Row> big(666'667, Row{num(1), num(2), num(3)});
  EXPECT_TRUE(
      error_of(table(big), {.aggregations = {{.op = "count"}}}).starts_with("Die Tabelle ist mit 666667 Zeilen"));
  // Rows exist here but have no cells, which counts as no data.
  EXPECT_EQ(error_of(table({{}, {}}), {.aggregations = {{.op = "count"}}}), "Die Tabelle enthält keine Daten.");
  const std::vector<Row> rows = {{text("a")}, {text("b")}};
  EXPECT_EQ(error_of(table(rows), {.header_row = 3, .aggregations = {{.op = "count"}}}),
            "headerRow 3 liegt hinter dem Ende der Tabelle (2 Zeilen).");
  // header_row counts from 1, so 2 makes the last row the header and leaves no data, while 3 above
  // is past the end.
  const auto at_end = run(table(rows), {.header_row = 2, .aggregations = {{.op = "count"}}});
  EXPECT_EQ(at_end.total_rows, 0u);
  EXPECT_EQ(at_end.group_count, 0u);
  // 0 means that there is no header: both rows are data and the column is named after its letter.
  const auto no_header = run(table(rows), {.header_row = 0, .aggregations = {{.op = "count"}}});
  EXPECT_EQ(no_header.total_rows, 2u);
  EXPECT_EQ(no_header.columns[0].name, "A");
  EXPECT_EQ(no_header.header_row, 0u);
  // Resolution order: aggregations before groupBy before filters.
  EXPECT_EQ(error_of(table(rows), {.aggregations = {{.op = "bad"}}, .group_by = {"q"}}).substr(0, 22),
            "Unbekannte Aggregation");
  EXPECT_EQ(error_of(table(rows),
                     {.aggregations = {{.op = "count"}}, .group_by = {"q"}, .filters = {{.column = "a", .op = "bad"}}}),
            "Die Spalte 'q' gibt es nicht. Vorhandene Spalten: a (A).");
}

}  // namespace
}  // namespace extraction::table_compute
