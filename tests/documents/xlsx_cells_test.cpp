/*
 * Exercises the worksheet cell editor, from its small string builders up to whole workbooks. The
 * builder tests call pure functions and compare XML or messages with literal tables. The workbook
 * tests assemble a package in memory with sheet_xml and book_zip, hand its bytes to
 * edit_xlsx_cells or write_xlsx, and reopen the returned bytes through names, part and
 * compressed_size. Those edits run in a separate helper process, which the fixtures configure;
 * EditGuard swaps in a different helper and resets the guard afterwards. Many refusals are
 * compared as complete German sentences, so rewording one breaks a test here.
 */
#include "documents/xlsx_cells.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "support/extraction/real_helper_test.h"
#include "support/office_formats/zip_writer.h"
#include "extraction/guard.h"
#include "extraction/text_limits.h"
#include "office_formats/package_parts.h"

namespace documents {
namespace {

using documents::CellValue;
using office_formats::testing::make_zip;
using office_formats::testing::ZipMember;

// ---- builders ----

TEST(ParseCellReference, Table) {
  // The expected pair is row first, then column, both counted from 1: "B3" gives {3, 2}. Letters
  // are base 26 without a zero digit, so AA is 1*26+1 = 27 and XFD is 24*676+6*26+4 = 16384. The
  // row is bounded by 32 bits and not by the last row of a sheet: 4294967295 parses, one more does
  // not. A single plus and leading zeros are accepted; row 0, a minus, dollar signs and blanks are
  // not.
  const std::pair<std::string_view, std::optional<std::pair<std::uint32_t, std::uint32_t>>> cases[] = {
      {"A1", std::pair{1u, 1u}},
      {"B3", std::pair{3u, 2u}},
      {"Z9", std::pair{9u, 26u}},
      {"AA27", std::pair{27u, 27u}},
      {"XFD1048576", std::pair{1048576u, 16384u}},
      {"B+3", std::pair{3u, 2u}},
      {"B007", std::pair{7u, 2u}},
      {"A4294967295", std::pair{4294967295u, 1u}},
      {"A4294967296", std::nullopt},
      {"B0", std::nullopt},
      {"3B", std::nullopt},
      {"B-1", std::nullopt},
      {"$B$3", std::nullopt},
      {"B$3", std::nullopt},
      {"B", std::nullopt},
      {"B+", std::nullopt},
      {"B++3", std::nullopt},
      {"B 3", std::nullopt},
      {"B3 ", std::nullopt},
      {"", std::nullopt},
      {"B3C", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const auto got = parse_cell_reference(text);
    // The ASSERTs end the test at the first mismatch, because reading the value or the error of
    // the wrong state would be invalid.
    if (expected) {
      ASSERT_TRUE(got) << text << ": " << got.error();
      EXPECT_EQ(*got, *expected) << text;
    } else {
      ASSERT_FALSE(got) << text;
      // The message quotes the input exactly as passed, including a trailing blank as in "B3 ".
      EXPECT_EQ(got.error(), "'" + std::string(text) + "' ist keine Zellenangabe wie \"B3\".");
    }
  }
  // The second argument is the number of letters to skip: two in "AB12" leave "12", and one in "B"
  // leaves nothing.
  EXPECT_EQ(row_part("AB12", 2), "12");
  EXPECT_EQ(row_part("B", 1), "");
  // Round trip from number to letters and back, with columns on both sides of each carry: 26 is Z
  // and 27 AA, 52 is AZ and 53 BA, 702 is ZZ and 703 AAA.
  for (std::uint32_t column : {1u, 26u, 27u, 52u, 53u, 702u, 703u, 16384u})
    EXPECT_EQ(parse_cell_reference(column_letters(column) + "1")->second, column) << column;
}

TEST(CellXml, EveryKindOfValue) {
  const std::optional<std::string> s4 = "4";
  const struct {
    std::optional<std::string> style;
    // An empty optional clears the cell: the element and its style stay, without type or content.
    // A string that begins with "=" becomes a formula with just the first sign removed, so "==1"
    // yields "1". An apostrophe is consumed only when "=" follows it: "'=1+2" is stored as the
    // text "=1+2", while "'x" keeps its apostrophe.
    std::optional<CellValue> value;
    // xml is the escaped element, line the raw report, so the control character \x01 vanishes from
    // the first and survives in the second. Finite numbers are spelled without an exponent in
    // both, 1e-7 as 0.0000001, and NaN or an infinity turns into inline text instead of a numeric
    // value.
    std::string_view xml, line;
  } cases[] = {
      {s4, std::nullopt, R"(<c r="B3" s="4"/>)", "B3 = (leer)"},
      {{}, true, R"(<c r="B3" t="b"><v>1</v></c>)", "B3 = true"},
      {s4, false, R"(<c r="B3" s="4" t="b"><v>0</v></c>)", "B3 = false"},
      {s4, 42.0, R"(<c r="B3" s="4"><v>42</v></c>)", "B3 = 42"},
      {{}, 2.5, R"(<c r="B3"><v>2.5</v></c>)", "B3 = 2.5"},
      {{}, -1.5, R"(<c r="B3"><v>-1.5</v></c>)", "B3 = -1.5"},
      {{}, 0.1 + 0.2, R"(<c r="B3"><v>0.30000000000000004</v></c>)", "B3 = 0.30000000000000004"},
      {{}, 1e21, R"(<c r="B3"><v>1000000000000000000000</v></c>)", "B3 = 1000000000000000000000"},
      {{}, 1e-7, R"(<c r="B3"><v>0.0000001</v></c>)", "B3 = 0.0000001"},
      {{},
       std::numeric_limits<double>::quiet_NaN(),
       R"(<c r="B3" t="inlineStr"><is><t xml:space="preserve">NaN</t></is></c>)",
       "B3 = NaN"},
      {{},
       -std::numeric_limits<double>::infinity(),
       R"(<c r="B3" t="inlineStr"><is><t xml:space="preserve">-inf</t></is></c>)",
       "B3 = -inf"},
      {{}, std::string("=SUM(A1:A3)"), R"(<c r="B3"><f>SUM(A1:A3)</f></c>)", "B3 = =SUM(A1:A3)"},
      {s4, std::string("==1"), R"(<c r="B3" s="4"><f>1</f></c>)", "B3 = ==1"},
      {{}, std::string("="), R"(<c r="B3"><f></f></c>)", "B3 = ="},
      {{}, std::string("=A1<B1&\"x\""), R"(<c r="B3"><f>A1&lt;B1&amp;&quot;x&quot;</f></c>)", "B3 = =A1<B1&\"x\""},
      {{},
       std::string("'=1+2"),
       R"(<c r="B3" t="inlineStr"><is><t xml:space="preserve">=1+2</t></is></c>)",
       "B3 = '=1+2"},
      {{}, std::string("'x"), R"(<c r="B3" t="inlineStr"><is><t xml:space="preserve">&apos;x</t></is></c>)", "B3 = 'x"},
      {{}, std::string("'"), R"(<c r="B3" t="inlineStr"><is><t xml:space="preserve">&apos;</t></is></c>)", "B3 = '"},
      {{}, std::string(""), R"(<c r="B3" t="inlineStr"><is><t xml:space="preserve"></t></is></c>)", "B3 = "},
      {{},
       std::string("a\x01<b>'"),
       R"(<c r="B3" t="inlineStr"><is><t xml:space="preserve">a&lt;b&gt;&apos;</t></is></c>)",
       "B3 = a\x01<b>'"},
      {std::string("a\"b"), 1.0, R"(<c r="B3" s="a&quot;b"><v>1</v></c>)", "B3 = 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cell_xml("B3", c.style, c.value), c.xml);
    EXPECT_EQ(change_line("B3", c.value), c.line);
  }
}

TEST(RowBuilders, AttributesAndNewRows) {
  // spans names the column range a row covers, which an inserted cell can make untrue, so it is
  // dropped. The other values are decoded and escaped again: a character reference for A comes out
  // as plain A, and a single-quoted value is requoted with its inner quotes escaped. An attribute
  // with an unknown entity, like bad, is left out while its neighbours stay. The element loses its
  // prefix, the attribute x:r keeps its own.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {R"(<row r="7" spans="1:3" ht="30" customHeight="1">)", R"(<row r="7" ht="30" customHeight="1">)"},
      {R"(<row spans="1:3" r="7">)", R"(<row r="7">)"},
      {R"(<x:row x:r="1" note="a&amp;b" bad="&nope;">)", R"(<row x:r="1" note="a&amp;b">)"},
      {R"(<row>)", R"(<row>)"},
      {R"(<row note='"q"' pick="&#x41;">)", R"(<row note="&quot;q&quot;" pick="A">)"},
  };
  for (const auto& [tag, expected] : rows) EXPECT_EQ(row_start_without_spans(tag), expected) << tag;
  EXPECT_EQ(row_attributes("<row>"), "");
  // The targets stand in the wrong column order, and new_row_xml writes them just as given, B12
  // before A12. Sorting by column therefore has to happen before the call.
  const CellTarget targets[] = {{"B12", 12, 2, 3.0}, {"A12", 12, 1, std::string("x")}};
  EXPECT_EQ(
      new_row_xml(12, targets),
      R"(<row r="12"><c r="B12"><v>3</v></c><c r="A12" t="inlineStr"><is><t xml:space="preserve">x</t></is></c></row>)");
}

// A reference that does not parse is skipped without an error, so three of the four calls leave no
// entry. Blanks are not trimmed here, unlike in the references of an edit, where " b0" is reported
// as 'B0'.
TEST(PushCell, IndexesOnlyReferencesThatParseAsWritten) {
  std::vector<ElementSpan> cells;
  // After the reference come the style, the start and end offsets of the element and the formula
  // flag, which the checks below read back one by one.
  push_cell(cells, "B3", "4", 1, 5, true);
  push_cell(cells, "B0", std::nullopt, 6, 6, false);
  push_cell(cells, " B3", std::nullopt, 7, 7, false);
  push_cell(cells, "", std::nullopt, 8, 8, false);
  ASSERT_EQ(cells.size(), 1u);
  EXPECT_EQ(cells[0].row, 3u);
  EXPECT_EQ(cells[0].column, 2u);
  EXPECT_EQ(cells[0].style, "4");
  EXPECT_TRUE(cells[0].has_formula);
  EXPECT_EQ(cells[0].start, 1u);
  EXPECT_EQ(cells[0].end, 5u);
}

// ---- workbooks ----

constexpr std::string_view kRelWorksheet =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";

// Describes a package for book_zip. Position and not name decides the part: the second sheet is
// always sheet2.xml with the relationship rId2, whatever it is called.
struct Book {
  std::vector<std::pair<std::string, std::string>> sheets;  // name, worksheet XML
  // Adds the chain part together with its relationship and its content type, so a test can check
  // that all three disappear.
  bool calc_chain = false;
  std::string first_target_prefix;  // "" gives "worksheets/…", "/xl/" gives a rooted target
  bool shared_bytes = false;        // one more entry on the bytes of the styles
};

// The dimension in front of the data states the used range, which an added cell can outgrow. An
// edit removes it, so expected sheets pass "" here while the input keeps the default. The
// pageMargins behind the data show that what follows sheetData is carried over.
std::string sheet_xml(std::string_view data, std::string_view dimension = R"(<dimension ref="A1:F12"/>)") {
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         "\n"
         R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)" +
         std::string(dimension) + "<sheetData>" + std::string(data) +
         R"(</sheetData><pageMargins left="0.7"/></worksheet>)";
}

// Sheet names are pasted into the XML unescaped, so a test must choose names without XML special
// characters.
std::string book_zip(const Book& book) {
  std::string workbook =
      R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)";
  std::string rels = R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  std::string types =
      R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)";
  // The content types must be the first member, but their text is complete only after the loop.
  // The entry is reserved here with empty data and filled through members[0] near the end, so
  // nothing may be inserted before it.
  std::vector<ZipMember> members{{"[Content_Types].xml", ""}};
  // Has to stay at index 1, because the shared-data entry below refers to the styles by that
  // number.
  members.push_back({"xl/styles.xml", R"(<styleSheet><cellXfs count="5"/></styleSheet>)"});
  members.push_back({"xl/sharedStrings.xml", R"(<sst><si><t>sieben</t></si></sst>)"});
  for (std::size_t i = 0; i < book.sheets.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    workbook += R"(<sheet name=")" + book.sheets[i].first + R"(" sheetId=")" + n + R"(" r:id="rId)" + n + R"("/>)";
    // The prefix applies to the first sheet alone: "/xl/" gives "/xl/worksheets/sheet1.xml",
    // resolved from the package root, while later targets stay relative to the workbook's folder.
    // The member itself is stored under the same path either way.
    const std::string target =
        (i == 0 && !book.first_target_prefix.empty() ? book.first_target_prefix : "") + "worksheets/sheet" + n + ".xml";
    rels += R"(<Relationship Id="rId)" + n + R"(" Type=")" + std::string(kRelWorksheet) + R"(" Target=")" + target +
            R"("/>)";
    types += R"(<Override PartName="/xl/worksheets/sheet)" + n +
             R"(.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)";
    members.push_back({"xl/worksheets/sheet" + n + ".xml", book.sheets[i].second});
  }
  if (book.calc_chain) {
    rels +=
        R"(<Relationship Id="rId90" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/calcChain" Target="calcChain.xml"/>)";
    types +=
        R"(<Override PartName="/xl/calcChain.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.calcChain+xml"/>)";
    members.push_back({"xl/calcChain.xml", R"(<calcChain><c r="C1" i="1"/></calcChain>)"});
  }
  members.push_back({"xl/workbook.xml", workbook + "</sheets></workbook>"});
  members.push_back({"xl/_rels/workbook.xml.rels", rels + "</Relationships>"});
  members[0].data = types + "</Types>";
  if (book.shared_bytes) {
    ZipMember copy{"xl/copy.xml", ""};
    // An index into members, where 1 is xl/styles.xml. Two directory entries then point at the
    // same stored bytes, which the editor refuses.
    copy.same_data_as = 1;
    members.push_back(copy);
  }
  return make_zip(members);
}

// Bytes that do not open as an archive give an empty list. Callers that read back() or count from
// the end first assert that the edit succeeded.
std::vector<std::string> names(std::string_view bytes) {
  auto archive = office_formats::ZipArchive::open(bytes);
  return archive ? office_formats::package_entry_names(*archive) : std::vector<std::string>{};
}

// A failure comes back as text in parentheses, so it shows up in the failed comparison instead of
// ending the test.
std::string part(std::string_view bytes, std::string_view name) {
  auto archive = office_formats::ZipArchive::open(bytes);
  if (!archive) return "(no archive)";
  auto text = office_formats::read_part(*archive, name);
  return text ? *text : "(" + text.error() + ")";
}

// Returns 0 when the archive does not open or has no such entry, and passes over entries whose
// stat cannot be read.
std::uint64_t compressed_size(std::string_view bytes, std::string_view name) {
  auto archive = office_formats::ZipArchive::open(bytes);
  for (std::size_t i = 0; archive && i < archive->entry_count(); ++i)
    if (auto stat = archive->entry_stat(i); stat && stat->name == name) return stat->compressed_size;
  return 0;
}

class EditXlsxCells : public extraction::testing::RealHelperTest {};

// Row 3 has gaps between B and F and after F, and the rows jump from 3 to 9 to 12, so cells and
// rows can be inserted between, behind and after existing ones. B3 is a styled shared string,
// which tests whether a replacement drops the type and keeps the style. A12 holds a formula, which
// an edit must not overwrite.
constexpr std::string_view kRows =
    R"(<row r="3" spans="1:6" ht="20" customHeight="1"><c r="A3"><v>1</v></c><c r="B3" s="4" t="s"><v>0</v></c><c r="F3"><v>6</v></c></row>)"
    R"(<row r="9"><c r="A9"><v>9</v></c></row><row r="12"><c r="A12"><f>A9*2</f><v>18</v></c></row>)";

TEST_F(EditXlsxCells, CellsAreReplacedInsertedAndNewRowsPlacedInOrder) {
  const std::string before = book_zip({{{"Tabelle1", sheet_xml(kRows)}, {"Zwei", sheet_xml("")}}});
  // Given out of order and partly in lower case. The report is sorted by row, then column, with
  // upper-case references: H3 moves behind D3, and c10 becomes C10.
  const std::vector<DocumentCellEdit> cells = {
      {"B3", 42.0}, {"H3", std::string("Ende")}, {"D3", true}, {"c10", std::string("neu")}, {"A13", 13.0}};
  auto outcome = edit_xlsx_cells(before, std::nullopt, cells);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->applied, (std::vector<std::string>{"B3 = 42", "D3 = true", "H3 = Ende", "C10 = neu", "A13 = 13"}));
  EXPECT_EQ(outcome->changes, 5u);
  const std::string sheet = part(outcome->bytes, "xl/worksheets/sheet1.xml");
  // Row 3 loses spans but keeps its height, and B3 loses its shared-string type but keeps style 4.
  // D3 lands before F3 and H3 behind it, row 10 is created between 9 and 12, and row 13 is
  // appended. The dimension is gone, hence the empty last argument.
  EXPECT_EQ(
      sheet,
      sheet_xml(R"(<row r="3" ht="20" customHeight="1"><c r="A3"><v>1</v></c><c r="B3" s="4"><v>42</v></c>)"
                R"(<c r="D3" t="b"><v>1</v></c><c r="F3"><v>6</v></c>)"
                R"(<c r="H3" t="inlineStr"><is><t xml:space="preserve">Ende</t></is></c></row>)"
                R"(<row r="9"><c r="A9"><v>9</v></c></row>)"
                R"(<row r="10"><c r="C10" t="inlineStr"><is><t xml:space="preserve">neu</t></is></c></row>)"
                R"(<row r="12"><c r="A12"><f>A9*2</f><v>18</v></c></row><row r="13"><c r="A13"><v>13</v></c></row>)",
                ""));
  // Every other entry as it was, in its order, the worksheet last; nothing dropped without a formula.
  std::vector<std::string> expected = names(before);
  std::erase(expected, "xl/worksheets/sheet1.xml");
  expected.push_back("xl/worksheets/sheet1.xml");
  EXPECT_EQ(names(outcome->bytes), expected);
  for (const std::string& name : expected)
    if (name != "xl/worksheets/sheet1.xml") {
      EXPECT_EQ(part(outcome->bytes, name), part(before, name)) << name;
      // Equal text alone would also hold for an entry that was unpacked and packed again; an equal
      // compressed size is a sign that its stored bytes were carried over.
      EXPECT_EQ(compressed_size(outcome->bytes, name), compressed_size(before, name)) << name;
    }
}

TEST_F(EditXlsxCells, EmptyRowsRowsWithoutNumbersAndTheSheetsEnd) {
  // Every case writes the number 1 into one cell. Positions without r are implied: behind C4 an
  // unnumbered cell counts as D4, so it is replaced in place, gains its reference and keeps style
  // 2. An unnumbered row behind row 4 counts as row 5 in the same way, and is replaced once A5 is
  // written.
  const struct {
    std::string_view data, cell, expected;
  } cases[] = {
      // An empty row element becomes a whole row; its attributes go.
      {R"(<row r="4" ht="9"/><row r="5"/>)", "B4", R"(<row r="4"><c r="B4"><v>1</v></c></row><row r="5"/>)"},
      // After the last row: before the end of sheetData.
      {R"(<row r="5"><c r="A5"><v>5</v></c></row>)", "C10",
       R"(<row r="5"><c r="A5"><v>5</v></c></row><row r="10"><c r="C10"><v>1</v></c></row>)"},
      // Rows and cells without r count on from the previous one.
      {R"(<row><c><v>1</v></c><c><v>2</v></c></row><row><c><v>3</v></c></row>)", "B2",
       R"(<row><c><v>1</v></c><c><v>2</v></c></row><row><c><v>3</v></c><c r="B2"><v>1</v></c></row>)"},
      {R"(<row><c><v>1</v></c><c><v>2</v></c></row><row><c><v>3</v></c></row>)", "B1",
       R"(<row><c><v>1</v></c><c r="B1"><v>1</v></c></row><row><c><v>3</v></c></row>)"},
      {R"(<row r="4"><c r="C4"/><c s="2"/></row><row/>)", "D4",
       R"(<row r="4"><c r="C4"/><c r="D4" s="2"><v>1</v></c></row><row/>)"},
      {R"(<row r="4"><c r="C4"/><c s="2"/></row><row/>)", "A5",
       R"(<row r="4"><c r="C4"/><c s="2"/></row><row r="5"><c r="A5"><v>1</v></c></row>)"},
      // A cell whose reference does not parse is no cell of the index: the new one goes before the end tag.
      {R"(<row r="2"><c r="$B$2"><v>7</v></c></row>)", "B2",
       R"(<row r="2"><c r="$B$2"><v>7</v></c><c r="B2"><v>1</v></c></row>)"},
  };
  for (const auto& c : cases) {
    // The dimension is left out of both input and expectation, so the comparison turns on the row
    // data alone.
    const std::string before = book_zip({{{"T", sheet_xml(c.data, "")}}});
    const DocumentCellEdit cells[] = {{std::string(c.cell), 1.0}};
    auto outcome = edit_xlsx_cells(before, "T", cells);
    ASSERT_TRUE(outcome) << c.data << ": " << outcome.error();
    EXPECT_EQ(part(outcome->bytes, "xl/worksheets/sheet1.xml"), sheet_xml(c.expected, "")) << c.data;
  }
}

// The chain lists the formula cells of the workbook, so a new formula would make it incomplete.
// Part, content type and relationship have to go together, since an entry left behind would name a
// part that no longer exists.
TEST_F(EditXlsxCells, AFormulaDropsTheCalculationChainAndWhatNamesIt) {
  const std::string before = book_zip({{{"T", sheet_xml(kRows)}}, true});
  const DocumentCellEdit cells[] = {{"C3", std::string("=SUM(A1:A2)")}};
  auto outcome = edit_xlsx_cells(before, std::nullopt, cells);
  ASSERT_TRUE(outcome) << outcome.error();
  // The new formula cell has no cached value, and it is placed before F3, the next cell in the
  // row.
  EXPECT_NE(part(outcome->bytes, "xl/worksheets/sheet1.xml").find(R"(<c r="C3"><f>SUM(A1:A2)</f></c><c r="F3">)"),
            std::string::npos);
  const std::vector<std::string> after = names(outcome->bytes);
  EXPECT_EQ(std::count(after.begin(), after.end(), "xl/calcChain.xml"), 0);
  // Guards the iterator arithmetic below, which needs at least three names.
  ASSERT_GE(after.size(), 3u);
  // Rewritten parts move to the end of the archive with the worksheet last; untouched entries stay
  // ahead of them.
  EXPECT_EQ(
      std::vector(after.end() - 3, after.end()),
      (std::vector<std::string>{"[Content_Types].xml", "xl/_rels/workbook.xml.rels", "xl/worksheets/sheet1.xml"}));
  const std::string types = part(outcome->bytes, "[Content_Types].xml");
  const std::string rels = part(outcome->bytes, "xl/_rels/workbook.xml.rels");
  EXPECT_EQ(types.find("calcChain"), std::string::npos) << types;
  EXPECT_EQ(rels.find("calcChain"), std::string::npos) << rels;
  // The expected text is the old one with a single Override cut out, from its start through its
  // closing "/>"; the +2 covers those two characters. Any other change to the content types would
  // fail here.
  EXPECT_EQ(types, [&] {
    std::string t = part(before, "[Content_Types].xml");
    const std::size_t at = t.find(R"(<Override PartName="/xl/calcChain.xml")");
    return t.erase(at, t.find("/>", at) + 2 - at);
  }());
  // The worksheet's relationship stands next to the removed one and must survive the cut.
  EXPECT_NE(rels.find(R"(Target="worksheets/sheet1.xml")"), std::string::npos);

  // Without a chain in the package the other parts stay as they are.
  const std::string plain = book_zip({{{"T", sheet_xml(kRows)}}});
  auto unchained = edit_xlsx_cells(plain, std::nullopt, cells);
  ASSERT_TRUE(unchained) << unchained.error();
  EXPECT_EQ(names(unchained->bytes).back(), "xl/worksheets/sheet1.xml");
  EXPECT_EQ(part(unchained->bytes, "[Content_Types].xml"), part(plain, "[Content_Types].xml"));
  // No formula: the chain stays.
  const DocumentCellEdit number[] = {{"C3", 1.0}};
  auto kept = edit_xlsx_cells(before, std::nullopt, number);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(part(kept->bytes, "xl/calcChain.xml"), part(before, "xl/calcChain.xml"));
}

TEST_F(EditXlsxCells, Refusals) {
  const std::string book = book_zip({{{"Tabelle1", sheet_xml(kRows)}, {"Zwei", sheet_xml("")}}});
  // sheetData is self-closing here, so there is no end tag in front of which a new row could go.
  const std::string no_data = book_zip({{{"T", R"(<worksheet><sheetData/></worksheet>)"}}});
  // One above the limit of 500. All of them name A1, and the message still speaks of the count, so
  // the count is checked before duplicates.
  std::vector<DocumentCellEdit> many(501, DocumentCellEdit{"A1", 1.0});
  const struct {
    std::string bytes;
    std::optional<std::string_view> sheet;
    // Duplicates are found on the trimmed, upper-cased reference, but the message quotes the later
    // one as written, blanks included. A reference that does not parse is quoted in its normalised
    // form instead: " b0" appears as 'B0'. One refused cell refuses the whole edit, as A1 together
    // with A12 shows, and even a new formula may not replace an existing one.
    std::vector<DocumentCellEdit> cells;
    // Compared in full, with two exceptions handled in the loop: an empty message checks only the
    // common prefix, and "mismatched" is searched for as a part of the error.
    std::string_view message;
  } cases[] = {
      {book, std::nullopt, {}, "cells darf nicht leer sein (mindestens eine Zelle)."},
      {book, std::nullopt, many, "Zu viele Zellen (501, Maximum 500)."},
      {"kein zip", std::nullopt, {{"A1", 1.0}}, ""},
      {book, std::nullopt, {{" b3", 1.0}, {"B3", 2.0}}, "Die Zelle B3 kommt mehrfach in cells vor."},
      {book, std::nullopt, {{"B3", 1.0}, {" b3 ", 2.0}}, "Die Zelle  b3  kommt mehrfach in cells vor."},
      {book, std::nullopt, {{" b0", 1.0}}, "'B0' ist keine Zellenangabe wie \"B3\"."},
      {book, std::nullopt, {{"3B", 1.0}}, "'3B' ist keine Zellenangabe wie \"B3\"."},
      {book, std::nullopt, {{"b-1", 1.0}}, "'B-1' ist keine Zellenangabe wie \"B3\"."},
      {book, std::nullopt, {{"$B$3", 1.0}}, "'$B$3' ist keine Zellenangabe wie \"B3\"."},
      {book, "Tabelle9", {{"A1", 1.0}}, "Es gibt kein Tabellenblatt 'Tabelle9'. Vorhanden: Tabelle1, Zwei."},
      {book,
       std::nullopt,
       {{"A12", 5.0}},
       "Die Zelle A12 enthält eine Formel. Eine Formel formatierungserhaltend durch einen festen Wert zu ersetzen "
       "wird nicht unterstützt — schreibe die Datei mit createDocument (overwrite: true) neu."},
      {book,
       std::nullopt,
       {{"A1", 1.0}, {"A12", std::string("=1")}},
       "Die Zelle A12 enthält eine Formel. Eine Formel formatierungserhaltend durch einen festen Wert zu ersetzen "
       "wird nicht unterstützt — schreibe die Datei mit createDocument (overwrite: true) neu."},
      {no_data,
       std::nullopt,
       {{"A1", 1.0}},
       "Das Tabellenblatt hat keinen sheetData-Bereich, in den eine neue Zeile passt."},
      {book_zip({}), std::nullopt, {{"A1", 1.0}}, "Die Datei enthält kein Tabellenblatt."},
      {book_zip({{{"T", sheet_xml("")}}, false, "", true}),
       std::nullopt,
       {{"A1", 1.0}},
       "Kein gültiges XLSX: die Einträge 'xl/styles.xml' und 'xl/copy.xml' teilen sich Daten"},
      {book_zip({{{"T", "<worksheet><sheetData></worksheet>"}}}), std::nullopt, {{"A1", 1.0}}, "mismatched"},
  };
  for (const auto& c : cases) {
    auto outcome = edit_xlsx_cells(c.bytes, c.sheet, c.cells);
    ASSERT_FALSE(outcome) << c.message;
    if (c.message.empty())
      EXPECT_TRUE(outcome.error().starts_with("Kein gültiges XLSX: ")) << outcome.error();
    else if (c.message == "mismatched")
      EXPECT_NE(outcome.error().find("mismatched"), std::string::npos) << outcome.error();
    else
      EXPECT_EQ(outcome.error(), c.message);
  }
  // 500 cells pass.
  std::vector<DocumentCellEdit> five_hundred;
  // The references Z1 to Z500 are distinct and avoid the formula in A12, so nothing but the count
  // could refuse them. Most rows are new, while rows 3, 9 and 12 already exist.
  for (int i = 1; i <= 500; ++i) five_hundred.push_back({"Z" + std::to_string(i), double(i)});
  auto outcome = edit_xlsx_cells(book, std::nullopt, five_hundred);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->changes, 500u);
}

TEST_F(EditXlsxCells, SheetChoiceAndTargets) {
  const std::string book = book_zip({{{"Erste", sheet_xml("")}, {"Tabelle1", sheet_xml("")}}, false, "/xl/"});
  const DocumentCellEdit cells[] = {{"A1", 7.0}};
  // The name matches despite its blanks and different case. The edited worksheet is written last,
  // so the last entry tells which sheet was chosen.
  auto chosen = edit_xlsx_cells(book, " tabelle1 ", cells);
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(names(chosen->bytes).back(), "xl/worksheets/sheet2.xml");
  // Without a sheet name the first sheet of the workbook is taken.
  auto first = edit_xlsx_cells(book, std::nullopt, cells);
  ASSERT_TRUE(first) << first.error();
  // The first sheet's target is rooted ("/xl/worksheets/sheet1.xml").
  EXPECT_EQ(names(first->bytes).back(), "xl/worksheets/sheet1.xml");
  EXPECT_NE(part(first->bytes, "xl/worksheets/sheet1.xml").find(R"(<row r="1"><c r="A1"><v>7</v></c></row>)"),
            std::string::npos);
}

TEST_F(EditXlsxCells, EntitiesOfABillionLaughsAreCarriedNeverExpanded) {
  // Each level refers ten times to the one below, so l9 stands for 10^9 copies of "ha", about 2 GB
  // of text from a declaration of a few hundred characters.
  std::string doctype = "<!DOCTYPE worksheet [<!ENTITY l0 \"ha\">";
  for (int i = 1; i <= 9; ++i)
    doctype += "<!ENTITY l" + std::to_string(i) + " \"" + [&] {
      // Builds the value of level i from ten references to level i-1; for i = 1 these name l0, the
      // only entity with literal text.
      std::string s;
      for (int k = 0; k < 10; ++k) s += "&l" + std::to_string(i - 1) + ";";
      return s;
    }() + "\">";
  doctype += "]>";
  const std::string sheet =
      doctype +
      R"(<worksheet><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>&l9;</t></is></c></row></sheetData></worksheet>)";
  const std::string book = book_zip({{{"T", sheet}}});
  // B1 lies in the same row as the entity, so the patch has to walk past the reference in A1 to
  // find its place.
  const DocumentCellEdit cells[] = {{"B1", 1.0}};
  auto outcome = edit_xlsx_cells(book, std::nullopt, cells);
  ASSERT_TRUE(outcome) << outcome.error();
  const std::string written = part(outcome->bytes, "xl/worksheets/sheet1.xml");
  // The inserted cell takes 22 characters, so 100 leaves some room, whereas expanding even l2
  // would add about 200.
  EXPECT_LT(written.size(), sheet.size() + 100);
  // The reference must come out literally, directly in front of the new cell.
  EXPECT_NE(written.find(R"(<t>&l9;</t></is></c><c r="B1"><v>1</v></c></row>)"), std::string::npos);
}

// Puts a helper in place that can crash on request and knows no cell job, to show how guard_edit
// reports a helper that fails.
class EditGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    extraction::GuardOptions options;
    // Bounds the wait, so a helper that hangs fails the test within seconds.
    options.limits.wall = std::chrono::seconds(5);
    // Without the variable the helper is looked up relative to the current directory, so the test
    // then has to start in the build directory.
    const char* dir = std::getenv("AMBREL_BUILD_DIR");
    options.helper_program = std::filesystem::path(dir ? dir : ".") / "tests" / "extraction_guard_test_helper";
    // A fatal failure in SetUp keeps the test body from running, so a missing program is not
    // mistaken for a crashed one.
    ASSERT_TRUE(std::filesystem::exists(options.helper_program)) << options.helper_program;
    extraction::configure_guard(options);
  }
  // The guard's configuration outlives the test object, so it is set back for tests that run later
  // in the same process.
  void TearDown() override { extraction::configure_guard({}); }
};

TEST_F(EditGuard, ACrashIsThePatchersSentenceAndOneReportLine) {
  ::testing::internal::CaptureStderr();
  auto result = documents::guard_edit("xlsx", {"segfault", "bytes"});
  // Ends the capture before the first ASSERT; an early return would otherwise leave stderr
  // captured.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Die Datei (xlsx) konnte nicht bearbeitet werden — der Aufbau wird nicht unterstützt.");
  // The caller gets the neutral sentence above, while the report line with the place goes to
  // stderr.
  EXPECT_NE(err.find("guard_edit: caught a panic in xlsx at "), std::string::npos) << err;
}

TEST_F(EditGuard, ThePatchRunsInTheHelperUnderThePatchersGuard) {
  // This helper knows no cell job: a patch made in the program itself would succeed here.
  const std::string book = book_zip({{{"T", sheet_xml("")}}});
  const DocumentCellEdit cells[] = {{"A1", 1.0}};
  ::testing::internal::CaptureStderr();
  auto outcome = edit_xlsx_cells(book, std::nullopt, cells);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(outcome);
  // The same sentence as after the crash above: the caller cannot tell a helper that died from one
  // that does not know the job.
  EXPECT_EQ(outcome.error(), "Die Datei (xlsx) konnte nicht bearbeitet werden — der Aufbau wird nicht unterstützt.");
  EXPECT_NE(err.find("guard_edit: caught a panic in xlsx at "), std::string::npos) << err;
  // The counts are checked before any helper is asked.
  EXPECT_EQ(edit_xlsx_cells(book, std::nullopt, {}).error(), "cells darf nicht leer sein (mindestens eine Zelle).");
}

// ---- content writes ----

TEST(ContentCellValue, Table) {
  // Blank text, with a no-break space counted as blank, clears the cell. A single comma counts as
  // the decimal point, so "-3,25e2" is -3.25*100 = -325. Comma and dot together, or two commas,
  // leave the input as text, as do inf, NaN, hexadecimal and an overflowing 1e999. "true" stays
  // text and does not become a boolean. Text is trimmed too, so " =SUM(A1) " arrives as a formula.
  const std::pair<std::string_view, std::optional<CellValue>> cases[] = {
      {"", std::nullopt},
      {"  \u00a0", std::nullopt},
      {" 42 ", 42.0},
      {"1,5", 1.5},
      {"-3,25e2", -325.0},
      {"+2.5", 2.5},
      {"-0.5", -0.5},
      {"1e3", 1000.0},
      {"1.234,5", std::string("1.234,5")},
      {"1,2,3", std::string("1,2,3")},
      {"inf", std::string("inf")},
      {"NaN", std::string("NaN")},
      {"1e999", std::string("1e999")},
      {"0x10", std::string("0x10")},
      {"+-1", std::string("+-1")},
      {"1e", std::string("1e")},
      {"true", std::string("true")},
      {" =SUM(A1) ", std::string("=SUM(A1)")},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(documents::content_cell_value(text), expected) << text;
}

class WriteXlsx : public extraction::testing::RealHelperTest {};

TEST_F(WriteXlsx, SheetsInByteOrderEachOnThePreviousBytes) {
  // B comes first in the workbook and is therefore sheet1.xml, while A is sheet2.xml. Workbook
  // order and name order differ, which makes the processing order visible.
  const std::string book =
      book_zip({{{"B", sheet_xml(R"(<row r="1"><c r="A1" s="3"><v>1</v></c></row>)")}, {"A", sheet_xml("")}}});
  // Sheet, cell and typed text; the edits of both sheets are interleaved.
  const documents::ContentCellEdit edits[] = {
      {"B", "A1", ""}, {"A", "a1", "1,5"}, {"A", "B1", "1.234,5"}, {"B", "B1", " 42 "}};
  auto outcome = documents::write_xlsx(book, edits);
  ASSERT_TRUE(outcome) << outcome.error();
  // Both lines of A come before those of B, although B's edit was given first. The lines carry no
  // sheet name, so A1 appears twice.
  EXPECT_EQ(outcome->applied, (std::vector<std::string>{"A1 = 1.5", "B1 = 1.234,5", "A1 = (leer)", "B1 = 42"}));
  EXPECT_EQ(outcome->changes, 4u);
  const std::vector<std::string> order = names(outcome->bytes);
  // Each pass moves its worksheet to the end, so sheet2.xml before sheet1.xml shows that A was
  // written first and B on top of its result.
  EXPECT_EQ(std::vector(order.end() - 2, order.end()),
            (std::vector<std::string>{"xl/worksheets/sheet2.xml", "xl/worksheets/sheet1.xml"}));
  // Clearing A1 leaves the element with style 3, and B1 is added to the same row.
  EXPECT_NE(part(outcome->bytes, "xl/worksheets/sheet1.xml")
                .find(R"(<row r="1"><c r="A1" s="3"/><c r="B1"><v>42</v></c></row>)"),
            std::string::npos);
  EXPECT_NE(part(outcome->bytes, "xl/worksheets/sheet2.xml").find(R"(<c r="A1"><v>1.5</v></c>)"), std::string::npos);

  // One refused edit in B: nothing at all comes back.
  const documents::ContentCellEdit broken[] = {{"A", "A1", "1"}, {"B", "B0", "1"}};
  auto refused = documents::write_xlsx(book, broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "'B0' ist keine Zellenangabe wie \"B3\".");
  EXPECT_EQ(documents::write_xlsx(book, {}).error(), "Es gibt keine geänderten Zellen zu speichern.");
}

}  // namespace
}  // namespace documents
