/*
 * Checks the reading of XLSX and XLS workbooks at two levels: Workbook opens the bytes and
 * read_sheet() gives typed cells, while xlsx_text() and xls_text() render sheets as tab-separated
 * text. The input comes from files a Python script writes once for the suite, from XLSX packages
 * zipped out of XML strings, and from BIFF8 and BIFF5 record streams put together byte by byte and
 * wrapped in a compound file. The hand-written inputs reach record forms, size limits and damage
 * at exact places. Expected messages and layouts are part of the contract, so a changed wording
 * fails here.
 */
#include "extraction/workbook.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "extraction/extractors.h"
#include "support/extraction/ole2_fixture.h"
#include "extraction/internal/sheet_text.h"
#include "support/office_formats/zip_writer.h"
#include "support/files.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using extraction::workbook::Cell;
using extraction::workbook::CellError;
using extraction::workbook::DateTime;
using extraction::workbook::IsoText;
using extraction::workbook::Value;
using extraction::workbook::Workbook;

// The layout both writers' workbooks give: "Umsatz", "Nur C3" (one value, the rectangle starts
// there) and "Leer".
constexpr std::string_view kExpected =
    "--- Tabellenblatt: Umsatz ---\n"
    "Artikel\t2.5\t\n"
    "45292\t#DIV/0!\ttrue\n"
    "\t\t\n"
    "Tab\tin Zelle\t\t3\n"
    "\n"
    "--- Tabellenblatt: Nur C3 ---\n"
    "nur hier\n"
    "\n"
    "--- Tabellenblatt: Leer ---\n"
    "\n";

// Tests only read the folder's files, so one run of the script serves them all. The folder pointer
// is valid between SetUpTestSuite and TearDownTestSuite and must not be used outside them.
class WrittenWorkbooks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new fs::path(fs::temp_directory_path() / ("workbooks_" + std::to_string(::getpid())));
    fs::create_directories(*folder_);
    // Both paths stand in single quotes, so blanks in them do not split the command.
    const auto run = test_support::run_shell(
        "/usr/bin/python3 '" AMBREL_EXTRACTION_TEST_DIR "/workbook_fixtures.py' '" + folder_->string() + "' 2>&1");
    ASSERT_EQ(run.status, 0) << run.out;
  }
  static void TearDownTestSuite() {
    fs::remove_all(*folder_);
    delete folder_;
  }
  static std::string bytes(const char* name) { return test_support::read_file(*folder_ / name); }
  static fs::path* folder_;
};
fs::path* WrittenWorkbooks::folder_ = nullptr;

TEST_F(WrittenWorkbooks, EveryFormatGivesTheSheetLayout) {
  const std::string xlsx = bytes("mappe.xlsx");
  // Stops here when the fixture has no content, which would otherwise look like a fault of the
  // reader.
  ASSERT_FALSE(xlsx.empty());
  auto from_xlsx = extraction::xlsx_text(xlsx, std::nullopt);
  ASSERT_TRUE(from_xlsx) << from_xlsx.error();
  // The layout fixes several rules: a date shows as its serial number 45292, each row has as many
  // tabs as the sheet's width needs, an empty row inside the rectangle keeps its tabs, and an
  // empty sheet still gets its heading. A tab inside a cell is passed through, so the row with
  // "Tab\tin Zelle" seems to have one column more.
  EXPECT_EQ(*from_xlsx, kExpected);
  for (const char* name : {"mappe.xls", "mappe95.xls"}) {
    SCOPED_TRACE(name);
    const std::string xls = bytes(name);
    ASSERT_FALSE(xls.empty());
    auto from_xls = extraction::xls_text(xls, std::nullopt);
    ASSERT_TRUE(from_xls) << from_xls.error();
    EXPECT_EQ(*from_xls, kExpected);
  }
}

TEST_F(WrittenWorkbooks, SharedStringsGoOnInContinueRecords) {
  std::string expected = "--- Tabellenblatt: Lang ---\n";
  // Ω does not fit into 8 bits, so a string holding it needs 16-bit units: 9,001 characters are
  // 18,002 bytes, more than two BIFF8 records of at most 8,224 bytes can hold.
  for (int i = 0; i < 9000; ++i) expected += "ä";
  expected += "Ω\tfalse\n";
  for (int i = 0; i < 300; ++i) {
    // The numbers go through display() so that this test depends on the strings alone; i * 1.5
    // alternates between whole numbers and halves.
    expected += "Zeile " + std::to_string(i) + " Ω\t" + extraction::workbook::display(Value(i * 1.5)) + "\n";
  }
  expected += "\n";
  auto text = extraction::xls_text(bytes("lang.xls"), std::nullopt);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, expected);
}

TEST_F(WrittenWorkbooks, ValueKindsSurviveForTheTableLoader) {
  for (const char* name : {"mappe.xlsx", "mappe.xls", "mappe95.xls"}) {
    SCOPED_TRACE(name);
    const bool xlsx = std::string_view(name).ends_with(".xlsx");
    const std::string data = bytes(name);
    auto book = xlsx ? Workbook::open_xlsx(data, {}) : Workbook::open_xls(data, {});
    ASSERT_TRUE(book) << book.error().text;
    EXPECT_EQ(book->sheet_names(), (std::vector<std::string>{"Umsatz", "Nur C3", "Leer"}));
    EXPECT_FALSE(book->date1904());
    auto cells = book->read_sheet("Umsatz");
    ASSERT_TRUE(cells) << cells.error().text;
    // The rectangle has 4 rows of 3 columns, but only the 7 filled cells are returned, row by row;
    // blank positions have no entry.
    ASSERT_EQ(cells->size(), 7U);
    const std::vector<Cell>& c = *cells;
    EXPECT_EQ(c[1].value, Value(2.5));
    ASSERT_TRUE(std::holds_alternative<DateTime>(c[2].value));
    // The date style turns a plain number into a DateTime. The rendered text shows 45292 either
    // way, so only this check sees the difference.
    EXPECT_EQ(std::get<DateTime>(c[2].value).serial, 45292);
    EXPECT_FALSE(std::get<DateTime>(c[2].value).duration);
    EXPECT_EQ(c[3].value, Value(CellError::Div0));
    EXPECT_EQ(c[4].value, Value(true));
    // Rows and columns count from 0: this is the fourth row and the third column, C4.
    EXPECT_EQ(c[6].row, 3U);
    EXPECT_EQ(c[6].col, 2U);
  }
}

TEST_F(WrittenWorkbooks, OneSheetByNameOrTheMessageNamingIt) {
  const std::string xlsx = bytes("mappe.xlsx");
  auto one = extraction::xlsx_text(xlsx, "Nur C3");
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(*one, "--- Tabellenblatt: Nur C3 ---\nnur hier\n\n");
  for (const std::string& data : {xlsx, bytes("mappe.xls")}) {
    // The bytes decide which reader is called. Only the start of the message is compared, since
    // the reason after the colon comes from the reader concerned.
    auto missing = data == xlsx ? extraction::xlsx_text(data, "Kosten") : extraction::xls_text(data, "Kosten");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Tabellenblatt 'Kosten' konnte nicht gelesen werden: ")) << missing.error();
  }
}

TEST_F(WrittenWorkbooks, GuardedEntryPointsPassTextArgumentsAndCapThrough) {
  // Through the real helper program.
  const std::string xlsx = bytes("mappe.xlsx");
  const std::string xls = bytes("mappe.xls");
  // value_or() turns a failure into a text that cannot match, so the test reports it instead of
  // reading a result that is not there.
  EXPECT_EQ(extraction::extract_xlsx(xlsx, std::nullopt).value_or("<failed>"), kExpected);
  EXPECT_EQ(extraction::extract_xls(xls, "Nur C3").value_or("<failed>"), "--- Tabellenblatt: Nur C3 ---\nnur hier\n\n");
  // The quotes inside the sheet name must reach the helper and come back unchanged in its message.
  auto missing = extraction::extract_xls(xls, "Kosten \"neu\"");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Tabellenblatt 'Kosten \"neu\"' konnte nicht gelesen werden: "))
      << missing.error();
  office_formats::TextLimits limits;
  limits.max_chars = 10;
  // A text longer than the cap comes back with one character more than the cap, 11 for a cap of
  // 10, so its length alone shows that something was cut.
  EXPECT_EQ(extraction::extract_xlsx(xlsx, std::nullopt, limits).value_or("<failed>"), kExpected.substr(0, 11));
}

TEST(WorkbookOpen, WhatIsNoWorkbookGivesTheFormatsMessage) {
  const std::string not_zip = "das ist keine Arbeitsmappe";
  auto xlsx = extraction::xlsx_text(not_zip, std::nullopt);
  ASSERT_FALSE(xlsx);
  EXPECT_TRUE(xlsx.error().starts_with("Kein gültiges XLSX: ")) << xlsx.error();
  auto xls = extraction::xls_text(not_zip, std::nullopt);
  ASSERT_FALSE(xls);
  EXPECT_TRUE(xls.error().starts_with("Kein gültiges XLS: ")) << xls.error();
  // A compound file without a workbook stream.
  const std::string ole = test_support::make_compound_file({{"WordDocument", "x"}});
  auto no_book = extraction::xls_text(ole, std::nullopt);
  ASSERT_FALSE(no_book);
  EXPECT_EQ(no_book.error(), "Kein gültiges XLS: no Workbook stream");
}

TEST(WorkbookDisplay, NumbersInTheirShortestPlainForm) {
  // No number is written with an exponent, neither 1e20 nor 1e-7, and a third gets just the 16
  // digits needed to read the same double back. A DateTime shows its serial number and an IsoText
  // its text as stored; an empty value shows nothing.
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value(3.0), "3"},
      {Value(2.5), "2.5"},
      {Value(0.1), "0.1"},
      {Value(-42.0), "-42"},
      {Value(1e20), "100000000000000000000"},
      {Value(1e-7), "0.0000001"},
      {Value(1.0 / 3), "0.3333333333333333"},
      {Value(DateTime{45292.5, false}), "45292.5"},
      {Value(IsoText{"2024-01-01T10:00:00", false}), "2024-01-01T10:00:00"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(CellError::NA), "#N/A"},
      {Value(CellError::Name), "#NAME?"},
      {Value(CellError::GettingData), "#DATA!"},
      {Value(std::string("a\tb")), "a\tb"},
      {Value(), ""},
  };
  for (const auto& [value, shown] : cases) EXPECT_EQ(extraction::workbook::display(value), shown);
}

TEST(WorkbookDisplay, DateFormatsByCodeAndBuiltInId) {
  struct Case {
    std::string_view code;
    bool date;
    bool duration;
  };
  // Date letters count only where they act as format codes. The "d" in quoted "day", in the
  // escaped \d and in the colour [Red] does not make a date, and the locale mark [$-407] is passed
  // over before dd/mm is seen. Brackets around h or mm mean elapsed time, which sets both flags.
  const std::vector<Case> cases = {
      {"yyyy-mm-dd", true, false}, {"DD.MM.YYYY", true, false},   {"h:mm AM/PM", true, false},
      {"[h]:mm:ss", true, true},   {"[mm]:ss", true, true},       {"0.00", false, false},
      {"General", false, false},   {"\"day\" 0", false, false},   {"[Red]#,##0", false, false},
      {"0\\d", false, false},      {"[$-407]dd/mm", true, false}, {"_(* #,##0_)", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const auto format = extraction::workbook::date_format_code(c.code);
    EXPECT_EQ(format.date, c.date);
    EXPECT_EQ(format.duration, c.duration);
  }
  // These ids have no format code in the file, so the reader has to know them itself.
  EXPECT_TRUE(extraction::workbook::builtin_date_format(14).date);
  EXPECT_TRUE(extraction::workbook::builtin_date_format(46).duration);
  EXPECT_FALSE(extraction::workbook::builtin_date_format(2).date);
  EXPECT_FALSE(extraction::workbook::builtin_date_format(49).date);  // "@"
}

// ---- xlsx written by hand ----

std::string xlsx_package(std::string_view sheet_xml, std::string_view extra_workbook = "", std::string_view styles = "",
                         std::string_view strings = "") {
  using office_formats::testing::ZipMember;
  // The sheet is reachable only through its relationship: rId7 points to erstes.xml with a target
  // that starts at the package root, so a reader that guessed sheet1.xml from the sheetId would
  // find nothing. The escaped name must come out as "Blatt & Co". The extra workbook XML goes
  // before the sheet list.
  std::vector<ZipMember> members = {
      {.name = "_rels/.rels",
       .data =
           R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
           R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)"},
      {.name = "xl/workbook.xml",
       .data =
           std::string(
               R"(<?xml version="1.0"?>)"
               R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)") +
           std::string(extra_workbook) +
           R"(<sheets><sheet name="Blatt &amp; Co" sheetId="1" r:id="rId7"/></sheets></workbook>)"},
      {.name = "xl/_rels/workbook.xml.rels",
       .data =
           R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
           R"(<Relationship Id="rId7" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="/xl/worksheets/erstes.xml"/></Relationships>)"},
      {.name = "xl/worksheets/erstes.xml",
       .data =
           std::string(R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)") +
           std::string(sheet_xml) + "</sheetData></worksheet>"},
  };
  // Without styles or strings the package has no such part at all, and workbooks like that must
  // still open.
  if (!styles.empty()) members.push_back({.name = "xl/styles.xml", .data = std::string(styles)});
  if (!strings.empty()) members.push_back({.name = "xl/sharedStrings.xml", .data = std::string(strings)});
  return office_formats::testing::make_zip(members);
}

TEST(XlsxCells, StringsFormulasDatesAndPositions) {
  // A cell's s attribute counts entries of cellXfs alone. Were the xf in cellStyleXfs counted as
  // well, the entries would shift by one, s="0" would mean format 164 and the 7 in row 3 would
  // turn into a date.
  const std::string styles =
      R"(<styleSheet><numFmts count="2"><numFmt numFmtId="164" formatCode="dd/mm/yy"/>)"
      R"(<numFmt numFmtId="165" formatCode="[h]:mm"/></numFmts>)"
      R"(<cellStyleXfs><xf numFmtId="164"/></cellStyleXfs>)"
      R"(<cellXfs><xf numFmtId="0"/><xf numFmtId="164"/><xf numFmtId="165"/><xf numFmtId="14"/></cellXfs></styleSheet>)";
  // Entry 1 is joined from its runs to "reich ", with the preserved blank at its end and without
  // the phonetic text. Entry 2 is empty but keeps its place in the count.
  const std::string strings =
      R"(<sst><si><t>geteilt</t></si><si><r><t>rei</t></r><r><rPr/><t xml:space="preserve">ch </t></r>)"
      R"(<rPh><t>PHON</t></rPh></si><si/></sst>)";
  // A cell or row without an r attribute follows the one before it: after B2 comes C2, and after
  // row 2 comes row 3. Of a formula cell only the stored value counts. E5, which has a style but
  // no value, and F5, whose index 99 lies outside the three shared strings, give no cell.
  const std::string sheet =
      R"(<row r="2"><c r="B2" t="s"><v>1</v></c><c t="s"><v>0</v></c>)"  // no r: the next column
      R"(<c r="E2" t="inlineStr"><is><t>inline &lt;x&gt;</t></is></c></row>)"
      R"(<row><c t="str"><f>A1&amp;"x"</f><v>formel</v></c><c><f>1+1</f><v>2</v></c>)"  // row 3
      R"(<c s="1"><v>45292</v></c><c s="2"><v>1.5</v></c><c s="3"><v>2</v></c><c s="0"><v>7</v></c></row>)"
      R"(<row r="5"><c r="A5" t="e"><v>#N/A</v></c><c r="B5" t="d"><v>2024-01-01T10:00:00</v></c>)"
      R"(<c r="C5" t="d"><v>PT1H</v></c><c r="D5" t="b"><v>0</v></c><c r="E5" s="1"/><c r="F5" t="s"><v>99</v></c></row>)";
  const std::string data = xlsx_package(sheet, R"(<workbookPr date1904="1"/>)", styles, strings);
  auto book = Workbook::open_xlsx(data, {});
  ASSERT_TRUE(book) << book.error().text;
  EXPECT_EQ(book->sheet_names(), std::vector<std::string>{"Blatt & Co"});
  // The flag is only reported. The serials below stay as stored, 45292 for example, so whoever
  // turns them into days has to take the 1904 base into account.
  EXPECT_TRUE(book->date1904());
  auto cells = book->read_sheet("Blatt & Co");
  ASSERT_TRUE(cells) << cells.error().text;
  std::vector<std::tuple<std::uint32_t, std::uint32_t, Value>> got;
  for (const Cell& c : *cells) got.emplace_back(c.row, c.col, c.value);
  // Positions count from 0, so B2 is row 1, column 1.
  const std::vector<std::tuple<std::uint32_t, std::uint32_t, Value>> expected = {
      {1, 1, Value(std::string("reich "))},
      {1, 2, Value(std::string("geteilt"))},
      {1, 4, Value(std::string("inline <x>"))},
      {2, 0, Value(std::string("formel"))},
      {2, 1, Value(2.0)},
      {2, 2, Value(DateTime{45292, false})},
      {2, 3, Value(DateTime{1.5, true})},
      {2, 4, Value(DateTime{2, false})},
      {2, 5, Value(7.0)},
      {4, 0, Value(CellError::NA)},
      {4, 1, Value(IsoText{"2024-01-01T10:00:00", false})},
      {4, 2, Value(IsoText{"PT1H", true})},
      {4, 3, Value(false)},
  };
  // The loop indexes both lists by the size of one, so unequal sizes must stop the test here.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::get<0>(got[i]), std::get<0>(expected[i]));
    EXPECT_EQ(std::get<1>(got[i]), std::get<1>(expected[i]));
    EXPECT_EQ(extraction::workbook::display(std::get<2>(got[i])),
              extraction::workbook::display(std::get<2>(expected[i])));
    // The text alone is not enough: the number 45292 and the date 45292 both display as "45292".
    // Comparing the alternative's index tells them apart.
    EXPECT_EQ(std::get<2>(got[i]).index(), std::get<2>(expected[i]).index());
  }
  // Neither display() nor the index shows the duration flag, so it is checked separately for the
  // [h]:mm cell and for PT1H.
  EXPECT_EQ(std::get<DateTime>(std::get<2>(got[6])).duration, true);
  EXPECT_EQ(std::get<IsoText>(std::get<2>(got[11])).duration, true);
}

TEST(XlsxCells, FarApartCellsRenderOnlyUpToTheCap) {
  // A1 and XFD1048576: the rectangle has 17 billion cells; the text stops at the cap.
  const std::string data = xlsx_package(R"(<row r="1"><c r="A1" t="inlineStr"><is><t>a</t></is></c></row>)"
                                        R"(<row r="1048576"><c r="XFD1048576"><v>1</v></c></row>)");
  office_formats::TextLimits limits;
  limits.max_chars = 100'000;
  auto text = extraction::xlsx_text(data, std::nullopt, limits);
  ASSERT_TRUE(text) << text.error();
  // The rendering stops while it is still writing; a full rectangle would need billions of
  // characters first.
  EXPECT_EQ(text->size(), limits.max_chars + 1);
  const std::string head = "--- Tabellenblatt: Blatt & Co ---\na\t\t";
  EXPECT_EQ(text->substr(0, head.size()), head);
  // The first row is "a" and 16,383 tabs; then empty rows of 16,383 tabs.
  EXPECT_EQ(text->find('\n', head.size()), head.size() - 3 + 1 + 16'383);
}

TEST(XlsxCells, ALongSharedStringInEveryCellStaysWithinTheBudget) {
  std::string sheet = "<row r=\"1\">";
  // The package stays small because the string is stored once, but the cells' texts add up to 100
  // times 1 MiB.
  for (int i = 0; i < 100; ++i) sheet += "<c t=\"s\"><v>0</v></c>";
  sheet += "</row>";
  const std::string data =
      xlsx_package(sheet, "", "", "<sst><si><t>" + std::string(std::size_t{1} << 20, 'x') + "</t></si></sst>");
  office_formats::TextLimits limits;
  // 32 MiB holds the parts themselves but not the 100 MiB of cell texts, so the refusal has to
  // come from counting the texts as the cells are read.
  limits.inflate_budget = std::uint64_t{32} << 20;
  auto text = extraction::xlsx_text(data, std::nullopt, limits);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(),
            "Tabellenblatt 'Blatt & Co' konnte nicht gelesen werden: the cells' texts pass the job's memory budget");
  // 512 MiB is enough for the texts, and the rendered result is then cut at the cap, plus the one
  // extra character.
  limits.inflate_budget = std::uint64_t{512} << 20;
  limits.max_chars = 1000;
  EXPECT_EQ(extraction::xlsx_text(data, std::nullopt, limits).value_or("").size(), 1001U);
}

TEST(XlsxCells, MalformedSheetFailsTheWholeWorkbook) {
  // The c element is never closed. The value 1 could be read before the error, but no partial text
  // may come back.
  const std::string data = xlsx_package(R"(<row><c><v>1</v></row>)");
  auto text = extraction::xlsx_text(data, std::nullopt);
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().starts_with("Tabellenblatt 'Blatt & Co' konnte nicht gelesen werden: ")) << text.error();
}

TEST(XlsxCells, APartPastTheCapIsTooLargeNeverMalformed) {
  // Every part the reader parses: the workbook, its sheet, the shared strings, the styles.
  const std::string sheet = R"(<row r="1"><c r="A1" t="s"><v>0</v></c></row>)";
  const std::string strings = "<sst><si><t>eins</t></si></sst>";
  const std::string styles = "<styleSheet><cellXfs><xf numFmtId=\"0\"/></cellXfs></styleSheet>";
  // Blanks between elements leave the XML well-formed, so size is the only thing that can be
  // refused. In each case only the named part passes 4,096 bytes.
  const std::string padding(5000, ' ');
  const struct {
    std::string package;
    std::string_view part;
  } cases[] = {
      {xlsx_package(sheet, padding, styles, strings), "xl/workbook.xml"},
      {xlsx_package(sheet + padding, "", styles, strings), "xl/worksheets/erstes.xml"},
      {xlsx_package(sheet, "", styles, "<sst><si><t>eins</t></si>" + padding + "</sst>"), "xl/sharedStrings.xml"},
      {xlsx_package(sheet, "", "<styleSheet>" + padding + "</styleSheet>", strings), "xl/styles.xml"},
  };
  office_formats::TextLimits limits;
  limits.part_cap = 4096;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    auto text = extraction::xlsx_text(c.package, std::nullopt, limits);
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().starts_with("'" + std::string(c.part) + "' ist zu groß zum Lesen (")) << text.error();
    // The part's own size is left out of the comparison, since it depends on the XML wrapped
    // around it; the exact number is checked for the shared strings below.
    EXPECT_TRUE(text.error().ends_with(" Bytes, Maximum 4096).")) << text.error();
  }
  // A part of exactly the cap is read whole.
  const std::string exact = "<sst><si><t>eins</t></si>" + std::string(4096 - 31, ' ') + "</sst>";
  ASSERT_EQ(exact.size(), 4096u);
  EXPECT_EQ(extraction::xlsx_text(xlsx_package(sheet, "", styles, exact), std::nullopt, limits).value(),
            "--- Tabellenblatt: Blatt & Co ---\neins\n\n");
  const std::string one_more = "<sst><si><t>eins</t></si>" + std::string(4096 - 30, ' ') + "</sst>";
  EXPECT_EQ(extraction::xlsx_text(xlsx_package(sheet, "", styles, one_more), std::nullopt, limits).error(),
            "'xl/sharedStrings.xml' ist zu groß zum Lesen (4097 Bytes, Maximum 4096).");
  // Parts that each fit but together inflate past what the file may: too large as well.
  limits.part_cap = office_formats::kPartCap;
  // With the part cap back at its default, only the budget for the whole file can refuse. The
  // message names the part being read and the budget instead of a part's size.
  limits.inflate_budget = 3000;
  EXPECT_EQ(extraction::xlsx_text(xlsx_package(sheet + padding, "", styles, strings), std::nullopt, limits).error(),
            "'xl/worksheets/erstes.xml' ist zu groß zum Lesen: alle Teile der Datei zusammen dürfen entpackt "
            "höchstens 3000 Bytes umfassen.");
}

// ---- BIFF8 written by hand ----

void put16(std::string& s, std::uint32_t v) {
  // Low byte first, as BIFF stores its numbers. Bits above the lower 16 are dropped without
  // notice.
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& s, std::uint32_t v) {
  // The low half goes first, so 0x01020304 becomes the bytes 04 03 02 01.
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}
std::string record(std::uint16_t type, std::string_view body) {
  // Every record is a type and a body length of 16 bits each, then the body. The length wraps
  // above 65,535 bytes, so longer data has to be split into several records by the caller.
  std::string out;
  put16(out, type);
  put16(out, static_cast<std::uint32_t>(body.size()));
  out += body;
  return out;
}
std::string cell_head(std::uint16_t row, std::uint16_t col, std::uint16_t xf) {
  // Row and column count from 0; xf is the index of a format record in the order the stream
  // builder writes them.
  std::string out;
  put16(out, row);
  put16(out, col);
  put16(out, xf);
  return out;
}
std::string le_double(double v) {
  std::string out(8, '\0');
  // Copies the double as it lies in memory, which gives the file's byte order only on a
  // little-endian machine.
  std::memcpy(out.data(), &v, 8);
  return out;
}
std::string bof(std::uint16_t kind) {
  // The streams below pass 0x0005 for the workbook's globals, 0x0010 for a sheet and 0x0020 for a
  // chart.
  std::string body;
  put16(body, 0x0600);
  put16(body, kind);
  body += std::string(12, '\0');
  return record(0x0809, body);
}

// A workbook stream with one sheet whose cell records are `cells`; `globals` go before the sheet
// list, `sst` is the shared string table's records (SST and its CONTINUEs).
std::string biff_stream(const std::string& globals, const std::string& sst, const std::string& cells) {
  std::string xf_records;
  // The order sets the xf numbers the cells use: 0 is a plain number, 1 the built-in date format
  // 14, 2 the built-in duration format 46 and 3 the custom format 164 defined below.
  for (const std::uint16_t format : {0, 14, 46, 164}) {
    std::string body(20, '\0');
    body[2] = static_cast<char>(format & 0xFF);
    body[3] = static_cast<char>(format >> 8);
    xf_records += record(0x00E0, body);
  }
  std::string format_body;
  put16(format_body, 164);
  // The count must match the 8 characters of "yy-mm-dd"; the zero byte after it says that they are
  // stored in 8 bits each.
  put16(format_body, 8);
  format_body += '\0';
  format_body += "yy-mm-dd";
  std::string head = bof(0x0005) + globals + record(0x041E, format_body) + xf_records;
  std::string sheet_record_body;
  put32(sheet_record_body, 0);  // patched below
  // The explicit length is needed because a literal without it would end at its first zero byte.
  sheet_record_body += std::string("\0\0", 2);
  sheet_record_body += static_cast<char>(5);
  sheet_record_body += '\0';
  sheet_record_body += "Werte";
  const std::string tail = sst + record(0x000A, "");
  // The offset of the sheet's BOF from the start of the stream: everything in head, the 4 bytes of
  // this record's header, its body, then the string table and the end record of the globals.
  // Patching replaces bytes in place and changes no length, so the computed offset stays right.
  const std::size_t sheet_at = head.size() + 4 + sheet_record_body.size() + tail.size();
  // Only three bytes are written and the top one stays 0, which is enough for streams under 16
  // MiB.
  sheet_record_body[0] = static_cast<char>(sheet_at & 0xFF);
  sheet_record_body[1] = static_cast<char>((sheet_at >> 8) & 0xFF);
  sheet_record_body[2] = static_cast<char>((sheet_at >> 16) & 0xFF);
  return head + record(0x0085, sheet_record_body) + tail + bof(0x0010) + cells + record(0x000A, "");
}

std::string xls_file(const std::string& stream) { return test_support::make_compound_file({{"Workbook", stream}}); }

TEST(BiffCells, RecordsOfEveryValueKind) {
  // SST: "eins"; then "zweiÄ€" whose characters go on in a CONTINUE record as 16-bit units, and a
  // rich string with a run list.
  std::string sst_body;
  // The total number of uses and the number of different strings, both 3 here.
  put32(sst_body, 3);
  put32(sst_body, 3);
  put16(sst_body, 4);
  sst_body += '\0';
  sst_body += "eins";
  put16(sst_body, 6);
  sst_body += '\0';
  sst_body += "zwei";  // 4 of 6 characters; the rest follows
  std::string cont;
  // The continuation of a split string starts with a new flag byte, not with a character. A reader
  // that missed it would shift every string after it.
  cont += '\x01';  // now 16 bits a character
  put16(cont, 0x00C4);
  put16(cont, 0x20AC);
  put16(cont, 3);
  // With the rich flag set, the number of runs stands between the flag and the characters, and
  // each run takes 4 bytes after them.
  cont += '\x08';  // rich: one run
  put16(cont, 1);
  cont += "dri";
  put32(cont, 0);
  const std::string sst = record(0x00FC, sst_body) + record(0x003C, cont);

  std::string cells;
  cells += record(0x00FD, cell_head(0, 0, 0) + std::string("\0\0\0\0", 4));  // LABELSST eins
  cells += record(0x00FD, cell_head(0, 1, 0) + std::string("\1\0\0\0", 4));  // zweiÄ€
  cells += record(0x00FD, cell_head(0, 2, 0) + std::string("\2\0\0\0", 4));  // dri
  std::string rk;
  // The two lowest bits of an RK value are flags: bit 1 marks an integer and bit 0 a division by
  // 100. So 1234 with both set reads as 12.34.
  put32(rk, (1234U << 2) | 0x03);  // integer 1234 / 100
  cells += record(0x027E, cell_head(1, 0, 0) + rk);
  // MULRK keeps row and first column only once, so the xf is cut off the head. Pairs of xf and
  // value follow, and the last column closes the record.
  std::string mulrk = cell_head(1, 1, 0).substr(0, 4);
  put16(mulrk, 1);
  // The shift into the upper 30 bits keeps the sign, so the reader has to shift back
  // arithmetically to get -7.
  put32(mulrk, (static_cast<std::uint32_t>(-7) << 2) | 0x02);  // integer -7, date format
  put16(mulrk, 2);
  std::uint64_t bits = 0;
  const double half = 0.5;
  std::memcpy(&bits, &half, 8);
  // Without the integer flag an RK value is the upper 32 bits of a double. For 0.5 these are
  // 0x3FE00000, whose two lowest bits are 0 and thus free to serve as flags.
  put32(mulrk, static_cast<std::uint32_t>(bits >> 32));  // 0.5 as the top of a double, duration format
  put16(mulrk, 2);
  cells += record(0x00BD, mulrk);
  cells += record(0x0203, cell_head(2, 0, 0) + le_double(2.5));              // NUMBER
  cells += record(0x0205, cell_head(2, 1, 0) + std::string("\1\0", 2));      // BOOLERR true
  // The second byte tells an error code from a truth value, so the 7 is not read as true.
  cells += record(0x0205, cell_head(2, 2, 0) + std::string("\x07\x01", 2));  // BOOLERR #DIV/0!
  std::string formula_tail(6, '\0');
  // The result field is 8 bytes. When its last two are FF FF it holds no number: the first byte
  // then gives the kind, and a truth value or error code stands in the third.
  auto formula = [&](std::uint16_t col, std::string result) {
    return record(0x0006, cell_head(3, col, 3) + result + formula_tail);
  };
  cells += formula(0, le_double(45292));                        // number, custom date format
  cells += formula(1, std::string("\0\0\0\0\0\0\xFF\xFF", 8));  // text in STRING
  std::string string_body;
  put16(string_body, 5);
  string_body += '\0';
  string_body += "Summe";
  // Has to come right after its formula, which itself says only that a text follows.
  cells += record(0x0207, string_body);
  cells += formula(2, std::string("\1\0\1\0\0\0\xFF\xFF", 8));    // bool
  cells += formula(3, std::string("\2\0\x2A\0\0\0\xFF\xFF", 8));  // #N/A
  cells += formula(4, std::string("\3\0\0\0\0\0\xFF\xFF", 8));    // empty text
  std::string label = cell_head(4, 0, 0);
  put16(label, 2);
  label += '\0';
  // Without a CODEPAGE record the byte 0x80 stays U+0080; the test after this one gets the euro
  // sign from the same byte by naming code page 1252.
  label += "\xE9\x80";  // 8-bit characters: Latin-1 code units
  cells += record(0x0204, label);
  // A nested BOF and its end record enclose records that are not the sheet's. If the cell at row
  // 9, column 9 were taken over, the expected text would grow to ten rows of ten columns.
  cells += bof(0x0020) + record(0x0203, cell_head(9, 9, 0) + le_double(1)) + record(0x000A, "");  // a chart's own

  const std::string file = xls_file(biff_stream("", sst, cells));
  ASSERT_FALSE(file.empty());
  auto text = extraction::xls_text(file, std::nullopt);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "--- Tabellenblatt: Werte ---\n"
            "eins\tzweiÄ€\tdri\t\t\n"
            "12.34\t-7\t0.5\t\t\n"
            "2.5\ttrue\t#DIV/0!\t\t\n"
            "45292\tSumme\ttrue\t#N/A\t\n"
            "é\u0080\t\t\t\t\n\n");
  auto book = Workbook::open_xls(file, {});
  ASSERT_TRUE(book);
  auto cells_read = book->read_sheet("Werte");
  ASSERT_TRUE(cells_read);
  auto at = [&](std::uint32_t row, std::uint32_t col) -> const Value& {
    for (const Cell& c : *cells_read) {
      if (c.row == row && c.col == col) return c.value;
    }
    // The lambda returns a reference, so the value for a position without a cell must outlive the
    // call.
    static const Value none;
    return none;
  };
  // The text above shows these cells as bare numbers; only here does it show that the xf of each
  // RK pair was applied.
  EXPECT_EQ(at(1, 1), Value(DateTime{-7, false}));
  EXPECT_EQ(at(1, 2), Value(DateTime{0.5, true}));
  EXPECT_EQ(at(3, 0), Value(DateTime{45292, false}));
  // In the rendered text an empty string looks the same as no cell, so the value itself is
  // compared.
  EXPECT_EQ(at(3, 4), Value(std::string()));
}

TEST(BiffCells, CodePageAndDateModeAreTakenFromTheFile) {
  std::string code_page;
  put16(code_page, 1252);
  std::string date_mode;
  put16(date_mode, 1);
  std::string label = cell_head(0, 0, 0);
  put16(label, 1);
  label += '\0';
  label += '\x80';
  // The globals must come before the sheet, since the code page decides how the label's bytes are
  // read. An empty string table argument leaves the SST record out.
  const std::string file =
      xls_file(biff_stream(record(0x0042, code_page) + record(0x0022, date_mode), "", record(0x0204, label)));
  auto book = Workbook::open_xls(file, {});
  ASSERT_TRUE(book) << book.error().text;
  EXPECT_TRUE(book->date1904());
  auto text = extraction::xls_text(file, std::nullopt);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "--- Tabellenblatt: Werte ---\n€\n\n");
}

TEST(BiffCells, ALongSharedStringInEveryCellStaysWithinTheBudget) {
  std::string sst_body;
  put32(sst_body, 1);
  put32(sst_body, 1);
  put16(sst_body, 8000);
  sst_body += '\0';
  // With its 11 bytes in front the string makes a body of 8,011 bytes, which still fits one BIFF8
  // record and needs no CONTINUE.
  sst_body += std::string(8000, 'x');
  std::string cells;
  for (std::uint16_t col = 0; col < 200; ++col) cells += record(0x00FD, cell_head(0, col, 0) + std::string(4, '\0'));
  const std::string file = xls_file(biff_stream("", record(0x00FC, sst_body), cells));
  office_formats::TextLimits limits;
  // 200 cells of 8,000 characters make 1,600,000 bytes of text, above this 1 MiB and below the 4
  // MiB tried afterwards.
  limits.inflate_budget = 1 << 20;
  auto text = extraction::xls_text(file, std::nullopt, limits);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(),
            "Tabellenblatt 'Werte' konnte nicht gelesen werden: the cells' texts pass the job's memory budget");
  limits.inflate_budget = 4 << 20;
  EXPECT_TRUE(extraction::xls_text(file, std::nullopt, limits));
}

TEST(BiffCells, DamagedStreamsGiveMessagesNotCrashes) {
  std::string cells = record(0x0203, cell_head(0, 0, 0) + le_double(1));
  const std::string stream = biff_stream("", "", cells);
  // Encrypted.
  auto encrypted = extraction::xls_text(xls_file(biff_stream(record(0x002F, "\0\0"), "", cells)), std::nullopt);
  ASSERT_FALSE(encrypted);
  EXPECT_EQ(encrypted.error(), "Kein gültiges XLS: the workbook is encrypted");
  // A stream past the part cap is too large, not cut short.
  office_formats::TextLimits limits;
  // The cap is measured against the stream inside the compound file, not the file's size. One byte
  // less than the stream is refused, and a cap of exactly its size passes.
  limits.part_cap = stream.size() - 1;
  EXPECT_EQ(extraction::xls_text(xls_file(stream), std::nullopt, limits).error(),
            "'Workbook' ist zu groß zum Lesen (" + std::to_string(stream.size()) + " Bytes, Maximum " +
                std::to_string(stream.size() - 1) + ").");
  limits.part_cap = stream.size();
  EXPECT_TRUE(extraction::xls_text(xls_file(stream), std::nullopt, limits));
  // The sheet's records cut off.
  auto cut = extraction::xls_text(xls_file(stream.substr(0, stream.size() - 6)), std::nullopt);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "Tabellenblatt 'Werte' konnte nicht gelesen werden: the sheet's records end early");
  // Cut anywhere: an answer each time.
  for (std::size_t at = 0; at < stream.size(); at += 41) {
    (void)extraction::xls_text(xls_file(stream.substr(0, at)), std::nullopt);
  }
}

// ---- BIFF5 (Excel 5 and 95) written by hand ----

std::string bof5(std::uint16_t kind, std::uint16_t version = 0x0500) {
  // The body is 8 bytes long, against 16 in the BIFF8 version above. The version is a parameter so
  // that a test can pass an older one.
  std::string body;
  put16(body, version);
  put16(body, kind);
  put16(body, 0x0DBB);
  put16(body, 0x07CC);
  return record(0x0809, body);
}

// A byte string with a one- or two-byte length, as BIFF5 writes its strings.
std::string byte_string(std::string_view bytes, bool short_count) {
  // There is no flag byte for the character width as in BIFF8: each character is a byte of the
  // code page. With the short count a string may have at most 255 bytes.
  std::string out;
  if (short_count) {
    out += static_cast<char>(bytes.size());
  } else {
    put16(out, static_cast<std::uint32_t>(bytes.size()));
  }
  return out + std::string(bytes);
}

// A Book stream with one sheet named `sheet` (bytes in the code page) holding `cells`; `globals`
// go before the formats (a CODEPAGE record, say). XF 1 shows dates through the custom format 164.
std::string biff5_stream(const std::string& globals, std::string_view sheet, const std::string& cells,
                         std::uint16_t version = 0x0500) {
  std::string head = bof5(0x0005, version) + globals;
  std::string format_body;
  put16(format_body, 164);
  head += record(0x041E, format_body + byte_string("yyyy-mm-dd", true));
  // An XF body has 16 bytes here and 20 in BIFF8, with the format number at the same place.
  for (const std::uint16_t format : {0, 164}) {
    std::string body(16, '\0');
    body[2] = static_cast<char>(format & 0xFF);
    body[3] = static_cast<char>(format >> 8);
    head += record(0x00E0, body);
  }
  std::string sheet_body(6, '\0');
  sheet_body += byte_string(sheet, true);
  // Head, this record's header and body, then the 4-byte end record of the globals lead to the
  // sheet's BOF. The string table is missing because BIFF5 cells hold their texts themselves.
  const std::size_t sheet_at = head.size() + 4 + sheet_body.size() + 4;
  for (int i = 0; i < 4; ++i) sheet_body[i] = static_cast<char>((sheet_at >> (8 * i)) & 0xFF);
  return head + record(0x0085, sheet_body) + record(0x000A, "") + bof5(0x0010) + cells + record(0x000A, "");
}

// BIFF5 workbooks keep their records in a stream named "Book" where BIFF8 uses "Workbook", and the
// reader has to look for both.
std::string xls95_file(const std::string& stream) { return test_support::make_compound_file({{"Book", stream}}); }

TEST(Biff5Cells, StringsInTheWorkbooksCodePageAndEveryValueKind) {
  std::string code_page;
  put16(code_page, 1251);
  std::string cells;
  // The bytes stand for Cyrillic letters only under code page 1251; read as windows-1252 they
  // would give accented Latin ones.
  cells += record(0x0204, cell_head(0, 0, 0) + byte_string("\xCF\xF0\xE8\xE2\xE5\xF2", false));  // LABEL Привет
  // RSTRING: the text, then its formatting runs.
  cells += record(0x00D6, cell_head(0, 1, 0) + byte_string("\xEC\xE8\xF0", false) + std::string("\x01\0\0", 3));
  // The xf 1 is the custom date format of biff5_stream, which makes this number a DateTime.
  cells += record(0x0203, cell_head(1, 0, 1) + le_double(45292));            // NUMBER shown as a date
  cells += record(0x0205, cell_head(1, 1, 0) + std::string("\1\0", 2));      // BOOLERR true
  cells += record(0x0205, cell_head(1, 2, 0) + std::string("\x2A\x01", 2));  // BOOLERR #N/A
  std::string rk;
  put32(rk, (42U << 2) | 0x02);
  cells += record(0x027E, cell_head(2, 0, 0) + rk);
  const std::string formula_tail(6, '\0');
  cells += record(0x0006, cell_head(2, 1, 0) + std::string("\0\0\0\0\0\0\xFF\xFF", 8) + formula_tail);
  // The STRING record after a formula is in the workbook's code page as well.
  cells += record(0x0207, byte_string("\xE4\xEE\xEC", false));  // STRING: the formula's text, дом
  const std::string file = xls95_file(biff5_stream(record(0x0042, code_page), "\xCB\xE8\xF1\xF2", cells));
  auto text = extraction::xls_text(file, std::nullopt);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "--- Tabellenblatt: Лист ---\n"
            "Привет\tмир\t\n"
            "45292\ttrue\t#N/A\n"
            "42\tдом\t\n\n");
  auto book = Workbook::open_xls(file, {});
  ASSERT_TRUE(book) << book.error().text;
  // The name is looked up in UTF-8, as it was decoded, not by the bytes in the file.
  auto cells_read = book->read_sheet("Лист");
  ASSERT_TRUE(cells_read) << cells_read.error().text;
  ASSERT_EQ(cells_read->size(), 7u);
  EXPECT_EQ((*cells_read)[2].value, Value(DateTime{45292, false}));
}

TEST(Biff5Cells, CodePages) {
  const struct {
    std::optional<std::uint16_t> code_page;  // none: no CODEPAGE record
    std::string_view bytes;
    std::string_view text;
  } cases[] = {
      {std::nullopt, "Gr\xFC\xDF \x80", "Grüß €"},
      {1252, "Gr\xFC\xDF \x80", "Grüß €"},
      {1250, "\x8A\xB9\xE8", "Šąč"},
      {850, "\x81\x94\xE1", "üöß"},
      {10000, "\x80\x8A", "Ää"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string globals;
    if (c.code_page) {
      std::string body;
      put16(body, *c.code_page);
      globals = record(0x0042, body);
    }
    // The same bytes serve as sheet name and as cell, so both ways of decoding are checked at
    // once.
    const std::string file =
        xls95_file(biff5_stream(globals, c.bytes, record(0x0204, cell_head(0, 0, 0) + byte_string(c.bytes, false))));
    EXPECT_EQ(extraction::xls_text(file, std::nullopt).value_or("<failed>"),
              "--- Tabellenblatt: " + std::string(c.text) + " ---\n" + std::string(c.text) + "\n\n");
  }
}

TEST(Biff5Cells, WorkbooksBeforeExcel5AreNamed) {
  const std::string sentence =
      "Die Arbeitsmappe stammt aus Excel 4 oder älter. Bitte in Excel öffnen und als .xlsx speichern, dann lässt sie "
      "sich lesen.";
  const std::string cells = record(0x0203, cell_head(0, 0, 0) + le_double(1));
  // A Book stream of an older version, and an Excel 4 file without a compound file around it.
  std::string biff4_bof;
  put16(biff4_bof, 0x0000);
  put16(biff4_bof, 0x0010);
  put16(biff4_bof, 0);
  // Both forms must give the full sentence and not the general message for a broken XLS: the first
  // by the version in its BOF, the second although it starts with a bare record instead of a
  // compound file.
  for (const std::string& file :
       {xls95_file(biff5_stream("", "A", cells, 0x0400)), record(0x0409, biff4_bof) + cells + record(0x000A, "")}) {
    auto text = extraction::xls_text(file, std::nullopt);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), sentence);
  }
}

}  // namespace
