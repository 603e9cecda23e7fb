/*
 * Checks the building blocks that turn raw table content into typed cells and back into text.
 * Numbers and dates are read from strings, workbook values are converted to cells, columns are
 * named and typed from their rows, and results are rendered for display. The last test covers the
 * byte format of a loaded table, where the head, the row count, the row widths and the cells must
 * follow one another in a fixed order. Most tests walk a table of inputs and expected outputs, so
 * a new rule usually needs just another entry.
 */
#include "extraction/table_compute.h"

#include <gtest/gtest.h>

#include "extraction/internal/table_wire.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using extraction::table_compute::Cell;
using extraction::table_compute::Date;
using extraction::table_compute::Empty;
using extraction::table_compute::Row;

TEST(TableNumbers, ParseNumberStr) {
  struct Case {
    std::string text;
    // No value means that the text is refused as a number.
    std::optional<double> value;
    bool percent = false, thousands = false, currency = false;
  };
  // A lone dot is a thousands separator when one to three digits stand before it and exactly three
  // after: "1.234" is 1234 and even "0.500" is 500, but "1.2345" and "1234.567" keep a decimal
  // point. A lone comma is a decimal one, so "1,234" is 1.234. When both signs occur, the last one
  // is the decimal mark. Brackets negate, which turns "(-5)" into 5.
  const std::vector<Case> cases = {
      {"1.234,56 €", 1234.56, false, false, true},
      {"€ 1.234,56", 1234.56, false, false, true},
      {"EUR 1.234,56", 1234.56, false, false, true},
      {"1.234,56 eur", 1234.56, false, false, true},
      {"CHF 1'250.75", 1250.75, false, false, true},
      {"1 234 567", 1234567},
      {"1\u00A0234\u00A0567", 1234567},
      {"1\u202F234\u202F567", 1234567},
      {"(1.250,00)", -1250},
      {"-5", -5},
      {"+5", 5},
      {"--5", std::nullopt},
      {"12,5 %", 12.5, true},
      {"1.234", 1234, false, true},
      {"12.500", 12500, false, true},
      {"1.2345", 1.2345},
      {"1234.567", 1234.567},
      {"0.500", 500, false, true},
      {"1,234", 1.234},
      {"1,234,567", 1234567},
      {"1.234.567", 1234567},
      {"1,234.50", 1234.5},
      {".5", 0.5},
      {"5.", 5},
      {"$12", 12, false, false, true},
      {"100 Euro", std::nullopt},
      {"EUR", std::nullopt},
      {"1e5", std::nullopt},
      {"n/a", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"1\t2", std::nullopt},
      {"(5)", -5},
      {"(-5)", 5},
      {"%", std::nullopt},
      {".", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = extraction::table_compute::parse_number_str(c.text);
    // Ends the test on a mismatch, so that below neither the parsed nor the expected value is read
    // when it is missing.
    ASSERT_EQ(parsed.has_value(), c.value.has_value()) << c.text;
    if (!parsed) continue;
    EXPECT_DOUBLE_EQ(parsed->value, *c.value) << c.text;
    // The percent sign is merely flagged: "12,5 %" stays 12.5 and is not divided by 100.
    EXPECT_EQ(parsed->percent, c.percent) << c.text;
    EXPECT_EQ(parsed->thousands_dot, c.thousands) << c.text;
    EXPECT_EQ(parsed->currency, c.currency) << c.text;
  }
}

TEST(TableNumbers, FormatNumber) {
  // At most six decimals are shown, without trailing zeros or an exponent. A tiny negative value
  // rounds to zero but keeps its sign, giving "-0". The sum 1e15 + 0.5 is exact in a double, so
  // its half must survive.
  const std::vector<std::pair<double, std::string>> cases = {
      {3.0, "3"},
      {1234.5, "1234.5"},
      {0.1 + 0.2, "0.3"},
      {2.0 / 3.0, "0.666667"},
      {1e15, "1000000000000000"},
      {1e15 + 0.5, "1000000000000000.5"},
      {1e20, "100000000000000000000"},
      {0.0000001, "0"},
      {-0.0000001, "-0"},
      {1234.56789, "1234.56789"},
      {1234.5678912, "1234.567891"},
      {-42, "-42"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(extraction::table_compute::format_number(value), text) << text;
}

TEST(TableNumbers, ColumnLetters) {
  // The letters have no zero digit, so after Z comes AA and after ZZ, at 26 + 26 × 26 - 1 = 701,
  // comes AAA. XFD is 24 × 676 + 6 × 26 + 4 = 16384, or index 16383.
  const std::vector<std::pair<std::size_t, std::string>> cases = {{0, "A"},    {25, "Z"},    {26, "AA"},    {51, "AZ"},
                                                                  {701, "ZZ"}, {702, "AAA"}, {16383, "XFD"}};
  for (const auto& [index, letters] : cases) EXPECT_EQ(extraction::table_compute::column_letter(index), letters);
}

TEST(TableValues, CellDisplayAndJsonText) {
  EXPECT_EQ(Cell{Empty{}}.display(), "");
  EXPECT_EQ(Cell{std::string(" Nord ")}.display(), "Nord");
  // Trimming goes beyond ASCII: the no-break space and the thin space are removed as well.
  EXPECT_EQ(Cell{std::string("\u00A0Nord\u2009")}.display(), "Nord");
  EXPECT_EQ(Cell{3.0}.display(), "3");
  EXPECT_EQ(Cell{true}.display(), "true");
  // The extra parentheses are needed because braces do not keep the preprocessor from splitting
  // macro arguments at a comma.
  EXPECT_EQ((Cell{Date{"2024-01-15", 45306}}.display()), "2024-01-15");

  // The object is const, and operator[] on a const object must not be given an absent key, so each
  // key read below has to be in this literal.
  const auto json = nlohmann::json::parse(R"({"i":5,"f":2.5,"g":2.0,"t":true,"n":null,"a":[1],"s":" x "})");
  EXPECT_EQ(extraction::table_compute::json_text(&json["i"]), "5");
  EXPECT_EQ(extraction::table_compute::json_text(&json["f"]), "2.5");
  // A JSON float keeps its ".0", while a number cell drops it. Strings stay untrimmed here too,
  // unlike a cell's display.
  EXPECT_EQ(extraction::table_compute::json_text(&json["g"]), "2.0");
  EXPECT_EQ(extraction::table_compute::json_text(&json["t"]), "true");
  EXPECT_EQ(extraction::table_compute::json_text(&json["n"]), "");
  EXPECT_EQ(extraction::table_compute::json_text(&json["a"]), "");
  EXPECT_EQ(extraction::table_compute::json_text(&json["s"]), " x ");
  // A null pointer gives the same empty text as a JSON null or an array.
  EXPECT_EQ(extraction::table_compute::json_text(nullptr), "");
}

TEST(TableValues, RenderValue) {
  // In a date column min, max and median are shown as a day, with the fraction cut off: 45307.9 is
  // still the 16th. An average or a sum stays a number.
  EXPECT_EQ(extraction::table_compute::render_value("date", "max", 45307.9), "2024-01-16");
  EXPECT_EQ(extraction::table_compute::render_value("date", "min", 45306), "2024-01-15");
  EXPECT_EQ(extraction::table_compute::render_value("date", "median", 1), "1899-12-31");
  EXPECT_EQ(extraction::table_compute::render_value("date", "avg", 45306.95), "45306.95");
  EXPECT_EQ(extraction::table_compute::render_value("date", "sum", 45306), "45306");
  EXPECT_EQ(extraction::table_compute::render_value("number", "max", 45306), "45306");
  // A serial too large for a calendar date falls back to the plain number.
  EXPECT_EQ(extraction::table_compute::render_value("date", "max", 1e300),
            extraction::table_compute::format_number(1e300));
  EXPECT_EQ(extraction::table_compute::render_value("date", "max", std::nullopt), "");
  EXPECT_EQ(extraction::table_compute::render_value("number", "sum", std::numeric_limits<double>::infinity()), "inf");
}

TEST(TableValues, IssueBucketKeepsFiveDistinctExamples) {
  extraction::table_compute::IssueBucket bucket;
  // All four are counted, but the examples are trimmed first, so " x " and "x" are one and the
  // empty text gives none.
  for (const char* text : {" x ", "x", "", "y"}) bucket.record(text);
  EXPECT_EQ(bucket.count, 4u);
  EXPECT_EQ(bucket.examples, (std::vector<std::string>{"x", "y"}));
  for (const char* text : {"a", "b", "c", "d", "e"}) bucket.record(text);
  EXPECT_EQ(bucket.count, 9u);
  // With x and y already kept, three places are left; d and e are counted without being stored.
  EXPECT_EQ(bucket.examples, (std::vector<std::string>{"x", "y", "a", "b", "c"}));
}

TEST(TableDates, IsoToSerial) {
  // Serials are plain day counts with 1899-12-31 as 1, so 1900-03-01 is 61. The time of day is
  // ignored, and so is whatever follows the day, as in "2024-01-15-99". Plus signs are accepted,
  // leading blanks are not, and impossible days or years that overflow give no value.
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"2024-01-15", 45306},
      {"2024-01-15T08:30:00", 45306},
      {"2024-01-15 08:30", 45306},
      {"1899-12-31", 1},
      {"1900-03-01", 61},
      {"+2024-+01-+15", 45306},
      {"2024-13-01", std::nullopt},
      {"2023-02-29", std::nullopt},
      {"2024-02-29", 45351},
      {" 2024-01-15", std::nullopt},
      {"2024-01", std::nullopt},
      {"2024--15", std::nullopt},
      {"x-01-15", std::nullopt},
      {"2024-01-15-99", 45306},
      {"99999999999-01-01", std::nullopt},
      {"2024--1-15", std::nullopt},
  };
  for (const auto& [text, serial] : cases) EXPECT_EQ(extraction::table_compute::iso_to_serial(text), serial) << text;
}

TEST(TableDates, ConvertData) {
  using extraction::workbook::DateTime;
  using extraction::workbook::IsoText;
  // A whole serial is shown without a time. The fraction in the next case, 8.5 / 24, adds
  // "08:30:00".
  EXPECT_EQ(extraction::table_compute::convert_data(DateTime{45306, false}), (Cell{Date{"2024-01-15", 45306}}));
  const double half_past_eight = 45306 + 8.5 / 24;
  EXPECT_EQ(extraction::table_compute::convert_data(DateTime{half_past_eight, false}),
            (Cell{Date{"2024-01-15 08:30:00", half_past_eight}}));
  // With the flag set the value stays a plain number, as do serials that no calendar date can
  // hold.
  EXPECT_EQ(extraction::table_compute::convert_data(DateTime{1.25, true}), Cell{1.25});
  EXPECT_EQ(extraction::table_compute::convert_data(DateTime{1e12, false}), Cell{1e12});
  EXPECT_EQ(extraction::table_compute::convert_data(DateTime{std::nan(""), false}).display(), "NaN");
  // The text is kept as it was written and the serial is the whole day, without the 08:30. A date
  // that cannot be read stays a text cell.
  EXPECT_EQ(extraction::table_compute::convert_data(IsoText{"2024-01-15T08:30:00", false}),
            (Cell{Date{"2024-01-15T08:30:00", 45306}}));
  EXPECT_EQ(extraction::table_compute::convert_data(IsoText{"2024-13-01", false}), Cell{std::string("2024-13-01")});
  EXPECT_EQ(extraction::table_compute::convert_data(IsoText{"PT1H", true}), Cell{std::string("PT1H")});
  EXPECT_EQ(extraction::table_compute::convert_data(extraction::workbook::CellError::Div0), Cell{std::string("#Div0")});
  EXPECT_EQ(extraction::table_compute::convert_data(extraction::workbook::CellError::GettingData),
            Cell{std::string("#GettingData")});
  EXPECT_EQ(extraction::table_compute::convert_data(extraction::workbook::Value(std::int64_t{0} + 7.0)), Cell{7.0});
  EXPECT_EQ(extraction::table_compute::convert_data(extraction::workbook::Value{}), Cell{Empty{}});

  std::vector<std::string> broken;
  for (const char* text : {"2024-13-01", "2024-13-01", "a", "b", "c", "d", "e", "2024-01-15"})
    extraction::table_compute::collect_broken_date(IsoText{text, false}, broken);
  extraction::table_compute::collect_broken_date(IsoText{"PT1H", true}, broken);
  // The repeated date is listed once and the list stops at five, so "e" is missing. The valid date
  // and the flagged "PT1H" are not broken dates.
  EXPECT_EQ(broken, (std::vector<std::string>{"2024-13-01", "a", "b", "c", "d"}));
}

std::vector<Row> column_of(const std::vector<Cell>& cells) {
  std::vector<Row> rows;
  for (const Cell& cell : cells) rows.push_back({cell});
  return rows;
}
// Points into the caller's rows, which must stay alive and unchanged in size while the pointers
// are used.
std::vector<const Row*> pointers(const std::vector<Row>& rows) {
  std::vector<const Row*> out;
  for (const Row& row : rows) out.push_back(&row);
  return out;
}

TEST(TableTyping, DetectColumnType) {
  // Builds one column in a fixed order: numbers written as text, then words, then later words that
  // may fall behind the sampled rows.
  auto typed = [](int numbers, int words, int later_words = 0) {
    std::vector<Cell> cells;
    for (int i = 0; i < numbers; ++i) cells.push_back({std::string("1.234,5")});
    for (int i = 0; i < words; ++i) cells.push_back({std::string("wort")});
    for (int i = 0; i < later_words; ++i) cells.push_back({std::string("später")});
    const auto rows = column_of(cells);
    return extraction::table_compute::detect_column_type(pointers(rows), 0);
  };
  // A column is a number column from 80 percent on: 400 of 500 is exactly that, 399 of 500 is 79.8
  // percent and gives "mixed".
  EXPECT_EQ(typed(400, 100), "number");
  EXPECT_EQ(typed(399, 101), "mixed");
  EXPECT_EQ(typed(500, 0, 1000), "number");  // only the first 500 rows count
  EXPECT_EQ(typed(0, 3), "text");

  std::vector<Cell> dates(100, Cell{Date{"2024-01-15", 45306}});
  // One number among 101 cells is enough for "mixed", so the 80 percent rule for numbers does not
  // hold for dates.
  dates.push_back({5.0});
  auto rows = column_of(dates);
  EXPECT_EQ(extraction::table_compute::detect_column_type(pointers(rows), 0), "mixed");
  dates.pop_back();
  rows = column_of(dates);
  EXPECT_EQ(extraction::table_compute::detect_column_type(pointers(rows), 0), "date");

  // Blank rows use up the 500 sampled rows as well, so the number in row 501 is not seen.
  std::vector<Cell> blanks(500, Cell{std::string("  ")});
  blanks.push_back({5.0});
  rows = column_of(blanks);
  EXPECT_EQ(extraction::table_compute::detect_column_type(pointers(rows), 0), "empty");
  // No row reaches column 3, which counts as empty rather than being read out of bounds.
  EXPECT_EQ(extraction::table_compute::detect_column_type(pointers(rows), 3), "empty");

  rows = column_of({Cell{true}, Cell{false}});
  EXPECT_EQ(extraction::table_compute::detect_column_type(pointers(rows), 0), "boolean");
  // The words "true" and "false" stay text here; just real boolean cells make a boolean column.
  rows = column_of({Cell{std::string("true")}, Cell{std::string("false")}});
  EXPECT_EQ(extraction::table_compute::detect_column_type(pointers(rows), 0), "text");
}

TEST(TableTyping, DescribeColumns) {
  const Row header = {Cell{std::string("  ")}, Cell{2024.0}, Cell{std::string(" Betrag ")}};
  const std::vector<Row> data = {{Cell{std::string("Nord")}, Cell{1.0}}, {Cell{std::string("Süd")}}};
  // The width 4 goes past the header's three cells. A blank or absent header cell takes the
  // column's letter as its name, and a numeric one its display, "2024".
  const auto columns = extraction::table_compute::describe_columns(&header, pointers(data), 4);
  ASSERT_EQ(columns.size(), 4u);
  EXPECT_EQ(columns[0].name, "A");
  EXPECT_EQ(columns[0].type, "text");
  EXPECT_EQ(columns[1].name, "2024");
  EXPECT_EQ(columns[1].type, "number");
  EXPECT_EQ(columns[2].name, "Betrag");
  EXPECT_EQ(columns[2].type, "empty");
  EXPECT_EQ(columns[3].letter, "D");
  EXPECT_EQ(columns[3].name, "D");
  const auto headless = extraction::table_compute::describe_columns(nullptr, pointers(data), 1);
  EXPECT_EQ(headless[0].name, "A");
}

TEST(TableSize, TooLargeMessage) {
  EXPECT_FALSE(extraction::table_compute::too_large_message(1'000'000, 2));
  EXPECT_EQ(extraction::table_compute::too_large_message(666'667, 3),
            "Die Tabelle ist mit 666667 Zeilen × 3 Spalten (2000001 Zellen) zu groß; das Limit liegt bei 2000000 "
            "Zellen. Ein einzelnes Tabellenblatt über 'sheet' auswählen oder die Datei vorher aufteilen.");
  // Twice the largest 64-bit value does not fit in 64 bits, yet the message must show the true
  // product.
  const auto huge = extraction::table_compute::too_large_message(UINT64_MAX, 2);
  ASSERT_TRUE(huge);
  EXPECT_NE(huge->find("(36893488147419103230 Zellen)"), std::string::npos) << *huge;
}

}  // namespace

namespace {

TEST(TableWire, RoundTripAndDamagedReplies) {
  extraction::table_compute::LoadedTable table{"xlsx", "Blatt", {"Blatt", "Zwei"}, {"Hinweis"}, {}};
  // The head holds everything but the rows, which are appended by hand below: a 64-bit row count,
  // then for each row a 32-bit width and its cells.
  std::string bytes = extraction::table_compute::encode_table_head(table);
  const Row row = {Cell{Empty{}}, Cell{std::string("a\nb")},      Cell{-2.5}, Cell{true},
                   Cell{false},   Cell{Date{"2024-01-15", 45306}}};
  table.rows = {row, {}};
  const std::uint64_t rows = 2;  // counts in host order: this host is little-endian
  bytes.append(reinterpret_cast<const char*>(&rows), 8);
  std::uint32_t width = static_cast<std::uint32_t>(row.size());
  bytes.append(reinterpret_cast<const char*>(&width), 4);
  for (const Cell& cell : row) extraction::table_compute::encode_cell(bytes, cell);
  // The second row is empty: a width of 0 with no cells after it.
  width = 0;
  bytes.append(reinterpret_cast<const char*>(&width), 4);

  const auto decoded = extraction::table_compute::decode_table(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->kind, table.kind);
  EXPECT_EQ(decoded->sheet, table.sheet);
  EXPECT_EQ(decoded->sheets, table.sheets);
  EXPECT_EQ(decoded->notes, table.notes);
  EXPECT_EQ(decoded->rows, table.rows);

  // Each shorter prefix has to be refused, wherever the cut falls, and so does one extra byte
  // after the end.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut)
    EXPECT_FALSE(extraction::table_compute::decode_table(std::string_view(bytes).substr(0, cut))) << cut;
  EXPECT_FALSE(extraction::table_compute::decode_table(bytes + "x"));
  std::string bad_tag = bytes;
  // Counted from the end: 4 bytes for the empty row's width, then the date cell with 1 byte of
  // tag, 4 of length, 10 of text and 8 of serial. The tag is thus 27 bytes before the end, which
  // holds only while the date is the last cell and the empty row follows it.
  bad_tag[bad_tag.size() - 4 - (1 + 4 + 10 + 8)] = 9;  // the Date cell's tag
  EXPECT_FALSE(extraction::table_compute::decode_table(bad_tag));
}

}  // namespace
