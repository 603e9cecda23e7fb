/*
 * Checks how table sources become rows of typed cells plus German notes, or a message when the
 * load is refused. Delimited text goes in as bytes in memory through csv(), and texts() turns the
 * result into plain strings for comparison. The workbook tests read XLSX, XLS and ODS files that a
 * Python script writes into a temporary folder once, before the first of these tests runs, so they
 * need /usr/bin/python3. Notes are compared as whole lists, so an extra or reordered note fails as
 * well.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "extraction/extract.h"
#include "support/extraction/real_helper_test.h"
#include "extraction/table_compute.h"
#include "support/files.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using extraction::table_compute::Cell;
using extraction::table_compute::Date;
using extraction::table_compute::Empty;
using extraction::table_compute::LoadedTable;
using extraction::table_compute::Row;

Cell text(const char* t) { return Cell{std::string(t)}; }

// Works for delimited text, where an empty field is a text cell too. std::get throws
// std::bad_variant_access on a number, date or Empty cell, so workbook tables are compared as Row
// values instead.
std::vector<std::vector<std::string>> texts(const LoadedTable& table) {
  std::vector<std::vector<std::string>> out;
  for (const Row& row : table.rows) {
    out.emplace_back();
    for (const Cell& cell : row) out.back().push_back(std::get<std::string>(cell.value));
  }
  return out;
}

// Uses EXPECT and not ASSERT because an ASSERT cannot stand in a function that returns a value.
// After a failed load the test goes on with an empty table, so callers that index into rows would
// run past its end.
LoadedTable csv(std::string_view bytes, std::string_view kind = "csv") {
  auto table = extraction::table_compute::load_table_bytes(bytes, kind, std::nullopt);
  EXPECT_TRUE(table) << table.error();
  return table ? *std::move(table) : LoadedTable{};
}

using Fields = std::vector<std::vector<std::string>>;

TEST(DelimitedText, SeparatorFromTheFirstNonBlankLine) {
  struct Case {
    std::string text;
    std::string note;
  };
  // The separator seen most often in the first non-blank line wins: "a,b;c,d" has two commas
  // against one semicolon. On a tie the semicolon beats the tab and the tab beats the comma; with
  // no separator at all the comma is taken.
  const std::vector<Case> cases = {
      {"Name;Betrag,Euro\n", "Trennzeichen erkannt: ';'."},
      {"a,b;c,d\n", "Trennzeichen erkannt: ','."},
      {"  \r\n\nabc\n", "Trennzeichen erkannt: ','."},
      {"a\tb,c\n", "Trennzeichen erkannt: 'Tabulator'."},  // comma and tab tie, no semicolon
      {"a\tb;c\n", "Trennzeichen erkannt: ';'."},          // semicolon and tab tie
      {"a,b;c\n", "Trennzeichen erkannt: ';'."},           // comma and semicolon tie
      {"", "Trennzeichen erkannt: ','."},
      {"\n\nx;y\n", "Trennzeichen erkannt: ';'."},
  };
  for (const Case& c : cases) {
    const LoadedTable table = csv(c.text);
    EXPECT_EQ(table.notes, std::vector<std::string>{c.note}) << c.text;
    EXPECT_EQ(table.kind, "csv");
    EXPECT_FALSE(table.sheet);
    EXPECT_TRUE(table.sheets.empty());
  }
  EXPECT_EQ(texts(csv("Name;Betrag,Euro\n1;2,5\n")), (Fields{{"Name", "Betrag,Euro"}, {"1", "2,5"}}));
  EXPECT_EQ(texts(csv("a,b;c,d\n")), (Fields{{"a", "b;c", "d"}}));
}

TEST(DelimitedText, QuotesAndLineEnds) {
  // A quote opens a quoted field only at the field's start, where blanks before it are dropped;
  // inside x"y it is an ordinary character. Text after the closing quote is appended, and an
  // unclosed quote runs to the end of the input. Blank rows at the end vanish, even one made of
  // separators, while blank rows between filled ones stay.
  const std::vector<std::pair<std::string, Fields>> cases = {
      {"a;\"b;c\";\"say \"\"hi\"\"\"\n", {{"a", "b;c", "say \"hi\""}}},
      {"h;i\n\"x\ny\";z\r\nnext;row\n", {{"h", "i"}, {"x\ny", "z"}, {"next", "row"}}},
      {"\"ab\"cd;e\n", {{"abcd", "e"}}},
      {"\"ab\" ;e\n", {{"ab ", "e"}}},
      {"  \"q;r\";s\n", {{"q;r", "s"}}},
      {"x\"y;z\n", {{"x\"y", "z"}}},
      {"\"open;end", {{"open;end"}}},
      {"\"end\"", {{"end"}}},
      {"a;b", {{"a", "b"}}},
      {"a;\n", {{"a", ""}}},
      {"x;y\n\n;\n", {{"x", "y"}}},
      {"x;y\n\n \n1;2\n\n", {{"x", "y"}, {""}, {" "}, {"1", "2"}}},
  };
  for (const auto& [input, rows] : cases) EXPECT_EQ(texts(csv(input)), rows) << input;
}

TEST(DelimitedText, CharsetNotes) {
  // The byte order mark must not become part of the first column's name, and it adds no note about
  // the character set.
  const LoadedTable marked = csv("\xEF\xBB\xBFName;X\n1;2\n");
  EXPECT_EQ(texts(marked)[0][0], "Name");
  EXPECT_EQ(marked.notes, std::vector<std::string>{"Trennzeichen erkannt: ';'."});

  // The literal is split after \xDF because a hex escape takes in every hex digit that follows,
  // and the "e" would be one.
  const std::string latin =
      "Stra\xDF"
      "e;M\xFCller;Gr\xF6\xDF"
      "e\nK\xE4se;\xC4pfel;\x80 5\n";
  ASSERT_EQ(extraction::decode_text(latin).encoding, "windows-1252");
  const LoadedTable cp1252 = csv(latin);
  EXPECT_EQ(cp1252.notes,
            (std::vector<std::string>{"Trennzeichen erkannt: ';'.", "Zeichensatz erkannt: windows-1252."}));
  EXPECT_EQ(texts(cp1252)[1], (std::vector<std::string>{"Käse", "Äpfel", "€ 5"}));

  // With kind "tsv" the tab is fixed, so nothing is detected and no separator note appears; comma
  // and semicolon stay inside the fields.
  const LoadedTable tsv = csv("a,b\tc;d\n", "tsv");
  EXPECT_TRUE(tsv.notes.empty());
  EXPECT_EQ(texts(tsv), (Fields{{"a,b", "c;d"}}));
  EXPECT_EQ(csv(latin, "tsv").notes, std::vector<std::string>{"Zeichensatz erkannt: windows-1252."});
}

TEST(DelimitedText, SizeIsCountedWhileParsing) {
  std::string fits;
  // 1,000,000 rows of 2 fields make 2,000,000 cells, which still load.
  for (int i = 0; i < 1'000'000; ++i) fits += "a;b\n";
  fits += "\n;\n";  // trailing blank rows are no part of the size
  EXPECT_EQ(csv(fits).rows.size(), 1'000'000u);

  std::string over;
  // 666,667 rows of 3 fields make 2,000,001 cells, one more than the table accepted above.
  for (int i = 0; i < 666'667; ++i) over += "a;b;c\n";
  over += "\n\n";
  const auto refused = extraction::table_compute::load_table_bytes(over, "csv", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), *extraction::table_compute::too_large_message(666'667, 3));

  // One wide row late in the file: the refusal counts every row up to it.
  std::string wide = "x;y\n";
  // 2,000,000 separators and the "z" make 2,000,001 fields in row 2, so the message gives 2 rows
  // and the widest row's column count.
  wide += std::string(2'000'000, ';') + "z\n";
  const auto wide_refused = extraction::table_compute::load_table_bytes(wide, "csv", std::nullopt);
  ASSERT_FALSE(wide_refused);
  EXPECT_EQ(wide_refused.error(), *extraction::table_compute::too_large_message(2, 2'000'001));

  // The same wide row blank and last is removed, so the table is small.
  std::string blank_wide = "x;y\n" + std::string(2'000'000, ';') + "\n";
  EXPECT_EQ(texts(csv(blank_wide)), (Fields{{"x", "y"}}));
}

// The files are written once and only read afterwards, so the tests can share them in any order.
// The process id in the folder name keeps test programs running side by side apart.
class TableWorkbooks : public extraction::testing::RealHelperTest {
 protected:
  static void SetUpTestSuite() {
    folder_ = new fs::path(fs::temp_directory_path() / ("tables_" + std::to_string(::getpid())));
    fs::create_directories(*folder_);
    // The macro has to be a string literal, since it is joined to its neighbours at compile time.
    // 2>&1 brings the script's error output into run.out, which the assertion below prints.
    const auto run = test_support::run_shell("/usr/bin/python3 '" AMBREL_EXTRACTION_TEST_DIR "/table_fixtures.py' '" +
                                             folder_->string() + "' 2>&1");
    ASSERT_EQ(run.status, 0) << run.out;
  }
  static void TearDownTestSuite() {
    fs::remove_all(*folder_);
    delete folder_;
  }
  static base::Result<LoadedTable> load(const char* name, std::string_view kind,
                                        std::optional<std::string_view> sheet = std::nullopt) {
    return extraction::table_compute::load_table(*folder_ / name, kind, sheet);
  }
  static fs::path* folder_;
};
fs::path* TableWorkbooks::folder_ = nullptr;

TEST_F(TableWorkbooks, XlsxOfThreeSheets) {
  auto table = load("umsatz.xlsx", "xlsx");
  ASSERT_TRUE(table) << table.error();
  EXPECT_EQ(table->kind, "xlsx");
  EXPECT_EQ(table->sheet, "Umsatz");
  EXPECT_EQ(table->sheets, (std::vector<std::string>{"Umsatz", "Kosten", "Notizen"}));
  EXPECT_EQ(table->notes, std::vector<std::string>{
                              "Ausgewertet wurde das erste Tabellenblatt 'Umsatz'. Weitere Blätter: Kosten, Notizen."});
  ASSERT_EQ(table->rows.size(), 4u);
  EXPECT_EQ(table->rows[0], (Row{text("Region"), text("Datum"), text("Betrag"), text("Status")}));
  // 45306 is the day number of 2024-01-15. An error cell arrives in the table as the text "#Div0",
  // not as "#DIV/0!", which the text extraction shows.
  EXPECT_EQ(table->rows[1], (Row{text("Nord"), Cell{Date{"2024-01-15", 45306}}, Cell{10.0}, text("#Div0")}));
  ASSERT_EQ(table->rows[2].size(), 4u);
  const auto* evening = std::get_if<Date>(&table->rows[2][1].value);
  ASSERT_TRUE(evening);
  EXPECT_EQ(evening->text, "2024-01-16 21:36:00");
  // 21:36 is 0.9 of a day. The fraction has no exact binary form, hence the tolerance.
  EXPECT_NEAR(evening->serial, 45307.9, 1e-9);
  EXPECT_EQ(table->rows[2][3], Cell{true});
  ASSERT_EQ(table->rows[3].size(), 4u);
  EXPECT_EQ(table->rows[3][1].display(), "2024-01-15 08:30:00");
  EXPECT_NEAR(std::get<Date>(table->rows[3][1].value).serial, 45306 + 8.5 / 24, 1e-9);
  EXPECT_EQ(table->rows[3][2], Cell{Empty{}});
}

TEST_F(TableWorkbooks, DatesOfA1904WorkbookKeepTheirDay) {
  auto table = load("mac.xlsx", "xlsx");
  ASSERT_TRUE(table) << table.error();
  // The 1904 date system counts a day 1462 lower than the 1900 one, 43844 for this date; the table
  // must still give 45306, so dates from both kinds of workbook compare alike.
  EXPECT_EQ(table->rows, (std::vector<Row>{Row{Cell{Date{"2024-01-15", 45306}}}}));
}

TEST_F(TableWorkbooks, RequestedSheets) {
  // Blanks around the requested name and its letter case are ignored. The kind is handed back as
  // passed in, whatever the file's extension, and a sheet asked for by name brings no note about
  // the others.
  auto found = load("umsatz.xlsx", "xlsm", " kOSTEN ");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->kind, "xlsm");
  EXPECT_EQ(found->sheet, "Kosten");
  EXPECT_TRUE(found->notes.empty());
  EXPECT_EQ(found->rows, std::vector<Row>{Row{Cell{7.0}}});  // the range starts at B3

  // The message quotes the request as it came, leading blank included.
  auto missing = load("umsatz.xlsx", "xlsx", " Umsätze");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Das Tabellenblatt ' Umsätze' gibt es nicht. Vorhanden: Umsatz, Kosten, Notizen.");
}

TEST_F(TableWorkbooks, XlsFromXlwt) {
  auto table = load("daten.xls", "xls");
  ASSERT_TRUE(table) << table.error();
  EXPECT_EQ(table->sheet, "Daten");
  EXPECT_TRUE(table->notes.empty());
  ASSERT_EQ(table->rows.size(), 3u);
  EXPECT_EQ(table->rows[0], (Row{text("Name"), text("Wert")}));
  EXPECT_EQ(table->rows[1], (Row{text("a"), Cell{1.5}}));
  EXPECT_EQ(table->rows[2], (Row{Cell{Date{"2024-01-15", 45306}}, Cell{false}}));
}

TEST_F(TableWorkbooks, OdsValueKinds) {
  auto table = load("termine.ods", "ods");
  ASSERT_TRUE(table) << table.error();
  EXPECT_EQ(table->sheets, (std::vector<std::string>{"Termine", "Zweites"}));
  EXPECT_EQ(table->notes,
            (std::vector<std::string>{
                "Nicht als Datum lesbare Datumszellen wurden als Text behandelt und fließen in keine Berechnung ein: "
                "2024-13-01. Sie erscheinen bei jeder Auswertung dieser Spalte unter 'issues'.",
                "Ausgewertet wurde das erste Tabellenblatt 'Termine'. Weitere Blätter: Zweites."}));
  // Month 13 makes no date, so that cell stays text and is named in a note. The date with a time
  // keeps the time in its text while its serial is the whole day, and a duration stays text. Short
  // rows are filled with Empty up to the width of two.
  const std::vector<Row> expected = {
      {text("Wann"), text("Zeile 1\nZeile 2")},
      {Cell{Date{"2024-01-15", 45306}}, Cell{0.25}},
      {text("2024-13-01"), Cell{true}},
      {Cell{Date{"2024-01-15T08:30:00", 45306}}, text("PT01H30M00S")},
      {Cell{12.5}, Cell{Empty{}}},
      {Cell{12.5}, Cell{Empty{}}},
  };
  EXPECT_EQ(table->rows, expected);
}

TEST_F(TableWorkbooks, SizeComesFromTheUsedRange) {
  // The message counts the full rectangle of 1,048,576 by 16,384, however few cells are filled.
  auto table = load("weit.xlsx", "xlsx");
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error(), *extraction::table_compute::too_large_message(1'048'576, 16'384));

  // Repeats announce 3,000,000 cells: measured, never all built.
  auto repeated = load("viel.ods", "ods");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error(), *extraction::table_compute::too_large_message(1'000, 3'000));
}

TEST_F(TableWorkbooks, BrokenFilesGiveTheReaderTexts) {
  auto xlsx = extraction::table_compute::load_table_bytes("no zip at all", "xlsx", std::nullopt);
  ASSERT_FALSE(xlsx);
  EXPECT_TRUE(xlsx.error().starts_with("Kein gültiges XLSX: ")) << xlsx.error();
  auto xls = extraction::table_compute::load_table_bytes("no compound file", "xls", std::nullopt);
  ASSERT_FALSE(xls);
  EXPECT_TRUE(xls.error().starts_with("Kein gültiges XLS: ")) << xls.error();
  auto ods = extraction::table_compute::load_table_bytes("no zip", "ods", std::nullopt);
  ASSERT_FALSE(ods);
  EXPECT_TRUE(ods.error().starts_with("Kein gültiges ODS: ")) << ods.error();
  // The system's own error has to show through: 2 is the code for a file that does not exist.
  auto missing = extraction::table_compute::load_table(*folder_ / "fehlt.csv", "csv", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("os error 2"), std::string::npos) << missing.error();
}

}  // namespace
