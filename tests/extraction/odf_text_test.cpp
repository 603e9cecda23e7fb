// OpenDocument text: the three walks, repeat counts, the cell budget, and a row that announces
// 82 million cells.
#include "extraction/internal/odf_text.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <string>

#include "support/extraction/office_fixtures.h"
#include "support/office_formats/zip_writer.h"

namespace extraction {
namespace {

using office_formats::testing::make_zip;

// The tables go in unescaped and unchecked, so a test can also pass markup that breaks off, such
// as "<kaputt".
std::string ods_package(std::string_view tables) {
  return make_zip({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet", false},
                   {"content.xml",
                    "<?xml version=\"1.0\"?>\n<office:document-content xmlns:office=\"o\" xmlns:table=\"t\" "
                    "xmlns:text=\"x\"><office:body><office:spreadsheet>" +
                        std::string(tables) + "</office:spreadsheet></office:body></office:document-content>"}});
}

// A repeat of 1 leaves the attribute out, so plain cells also cover the default. Empty text gives
// a cell without any paragraph, which is what counts as empty in the budget tests. The text is not
// escaped.
std::string cell(std::string_view text, std::uint64_t repeat = 1) {
  const std::string attr = repeat == 1 ? "" : " table:number-columns-repeated=\"" + std::to_string(repeat) + "\"";
  if (text.empty()) return "<table:table-cell" + attr + "/>";
  return "<table:table-cell" + attr + "><text:p>" + std::string(text) + "</text:p></table:table-cell>";
}

std::string row(std::string_view cells, std::uint64_t repeat = 1) {
  const std::string attr = repeat == 1 ? "" : " table:number-rows-repeated=\"" + std::to_string(repeat) + "\"";
  return "<table:table-row" + attr + ">" + std::string(cells) + "</table:table-row>";
}

// The number is what the sheet holds, not what the file announces: a sheet cut after 488 full rows
// of 4,096 says 1998848.
std::string note(std::uint64_t cells) {
  return "[Hinweis: Dieses Tabellenblatt wurde nach " + std::to_string(cells) +
         " Zellen abgeschnitten, die Zellgrenze der Extraktion ist erreicht.]\n";
}

TEST(OdfText, TheSmallFiles) {
  EXPECT_EQ(odt_text(testing::office_fixture("text.odt"), {}).value(),
            "Überschrift\nErster Absatz\tmit\nUmbruch\n\na1 \tb1 \na2 \nEnde & aus\n");
  EXPECT_EQ(
      ods_text(testing::office_fixture("table.ods"), std::nullopt, {}).value(),
      "--- Tabellenblatt: Umsatz ---\nx\tx\tx\n\tzwei Teile  und mehr\n\n--- Tabellenblatt: Tabelle2 ---\n7\n7\n\n");
  // The second slide gives no heading, yet the next one is still called 3: slides keep their place
  // in the file as their number.
  EXPECT_EQ(odp_text(testing::office_fixture("talk.odp"), std::nullopt, {}).value(),
            "--- Folie 1 ---\nEins\nSprechernotiz\n\n--- Folie 3 ---\nDrei und\tvier\n\n");
}

TEST(OdfText, SheetAndSlideChoice) {
  const std::string ods = testing::office_fixture("table.ods");
  EXPECT_EQ(ods_text(ods, "Tabelle2", {}).value(), "--- Tabellenblatt: Tabelle2 ---\n7\n7\n\n");
  // Sheet names are matched with their case, so "umsatz" does not find "Umsatz". The message lists
  // the names in file order.
  auto missing = ods_text(ods, "umsatz", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Tabellenblatt 'umsatz' nicht gefunden. Vorhanden: Umsatz, Tabelle2.");
  const std::string odp = testing::office_fixture("talk.odp");
  EXPECT_EQ(odp_text(odp, PageRange{2, 3}, {}).value(), "--- Folie 3 ---\nDrei und\tvier\n\n");
  EXPECT_EQ(odp_text(odp, PageRange{1, 1}, {}).value(), "--- Folie 1 ---\nEins\nSprechernotiz\n\n");
  // A range past the last slide is an empty success, not an error, unlike an unknown sheet name.
  EXPECT_EQ(odp_text(odp, PageRange{4, 9}, {}).value(), "");
}

TEST(OdfText, ContentMissingOrCutShort) {
  // No zip at all, a zip without content.xml, and a content.xml that is not valid UTF-8 (a lone
  // 0xFF) share one message.
  for (const std::string& bytes :
       {std::string("kein zip"), make_zip({{"mimetype", "x", false}}), make_zip({{"content.xml", "<a>\xFF</a>"}})}) {
    for (auto result : {odt_text(bytes, {}), ods_text(bytes, std::nullopt, {}), odp_text(bytes, std::nullopt, {})}) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "Kein gültiges OpenDocument-Paket (content.xml fehlt).");
    }
  }
  // The text of the paragraph that breaks off is kept, but without a line end, since its closing
  // tag never came.
  EXPECT_EQ(odt_text(make_zip({{"content.xml", "<d><text:p>eins</text:p><text:p>zw"}}), {}).value(), "eins\nzw");
  // An open slide and an open sheet at the end are kept as they are.
  EXPECT_EQ(odp_text(make_zip({{"content.xml", "<d><draw:page><text:p>halb"}}), std::nullopt, {}).value(),
            "--- Folie 1 ---\nhalb\n\n");
  // Of the five line ends after the 1, one closes its row, three are the repeated empty row, and
  // the last is the blank line that ends a sheet.
  EXPECT_EQ(ods_text(ods_package("<table:table table:name=\"A\">" + row(cell("1")) + row("", 3) + "<kaputt"),
                     std::nullopt, {})
                .value(),
            "--- Tabellenblatt: A ---\n1\n\n\n\n\n");
}

TEST(OdfText, ContentPastThePartCap) {
  // Counting from 100 keeps the paragraphs equally long at 26 bytes, so the part is 2,607 bytes
  // and a cap of 1,000 cuts it within the 39th paragraph.
  std::string paragraphs;
  for (int i = 0; i < 100; ++i) paragraphs += "<text:p>Zeile " + std::to_string(100 + i) + "</text:p>";
  const std::string odt = "<d>" + paragraphs + "</d>";
  const std::string odp = "<d><draw:page>" + paragraphs + "</draw:page></d>";
  std::string rows;
  for (int i = 0; i < 100; ++i) rows += row(cell("Zeile " + std::to_string(100 + i)));
  const std::string ods = ods_package("<table:table table:name=\"A\">" + rows + "</table:table>");
  office_formats::TextLimits limits;
  limits.part_cap = 1000;
  const auto refusal = [&](std::size_t size) {
    return "'content.xml' ist zu groß zum Lesen (" + std::to_string(size) + " Bytes, Maximum 1000).";
  };
  // Text read up to the cut is enough when it fills what is taken.
  limits.max_chars = 20;
  // The result runs one character past max_chars: two lines of 10 and the "Z" make 21. The slide
  // heading with its line end takes 16 of the 21 below, which leaves "Zeile".
  EXPECT_EQ(odt_text(make_zip({{"content.xml", odt}}), limits).value(), "Zeile 100\nZeile 101\nZ");
  EXPECT_EQ(odp_text(make_zip({{"content.xml", odp}}), std::nullopt, limits).value(), "--- Folie 1 ---\nZeile");
  // Past that, and for a spreadsheet always (its sheets past the cut would be missing), the refusal.
  auto sheet = ods_text(ods, std::nullopt, limits);
  ASSERT_FALSE(sheet);
  EXPECT_TRUE(sheet.error().starts_with("'content.xml' ist zu groß zum Lesen (")) << sheet.error();
  // The walk over values must refuse with the same text as the walk over text, and with a kind
  // that callers can branch on.
  auto values = ods_values(
      ods, limits, [](std::string_view, const void*) { return true; }, nullptr, 1000);
  ASSERT_FALSE(values);
  EXPECT_EQ(values.error().kind, extraction::workbook::Failure::Kind::TooLarge);
  EXPECT_EQ(values.error().text, sheet.error());
  // With the large character limit the first 1,000 bytes can no longer fill the result, so the cut
  // would lose text and the part is refused with its full size.
  limits.max_chars = office_formats::kMaxDocumentChars;
  EXPECT_EQ(odt_text(make_zip({{"content.xml", odt}}), limits).error(), refusal(odt.size()));
  EXPECT_EQ(odp_text(make_zip({{"content.xml", odp}}), std::nullopt, limits).error(), refusal(odp.size()));
  // The cap is inclusive: a part of exactly part_cap bytes is read to its end.
  limits.part_cap = odt.size();
  EXPECT_TRUE(odt_text(make_zip({{"content.xml", odt}}), limits).value().ends_with("Zeile 199\n"));
}

TEST(OdfRepeat, Table) {
  // Values above 4,096 are clamped to it, up to the largest 64-bit number. One more overflows and
  // counts as unparsable, which gives 1, not 4,096. Zero, a minus sign, spaces and an unknown
  // entity give 1 too, while a plus sign and a character reference are accepted. The namespace
  // prefix is ignored and the first match wins, so x:n="9" beats n="2".
  const std::pair<std::string_view, std::uint64_t> cases[] = {
      {"", 1},
      {"n=\"\"", 1},
      {"n=\"abc\"", 1},
      {"n=\"0\"", 1},
      {"n=\"+5\"", 5},
      {"n=\"7\"", 7},
      {"n=\"4096\"", 4096},
      {"n=\"4097\"", 4096},
      {"n=\"18446744073709551615\"", 4096},
      {"n=\"18446744073709551616\"", 1},
      {"n=\"&#x35;\"", 5},
      {"n=\"-1\"", 1},
      {"n=\" 5\"", 1},
      {"n=\"5 \"", 1},
      {"x:n=\"9\" n=\"2\"", 9},
      {"n=\"&zahl;\"", 1},
  };
  for (auto [attributes, expected] : cases) {
    const std::string xml = "<c " + std::string(attributes) + "/>";
    base::XmlPull pull(xml);
    auto event = pull.next();
    // next() can fail or report the end of the input, so both levels are checked before the double
    // dereference.
    ASSERT_TRUE(event && *event) << xml;
    EXPECT_EQ(odf_repeat(**event, "n"), expected) << xml;
  }
  base::XmlPull pull("<t a:name=\"A&amp;B\" name=\"zwei\" b=\"&x;\"/>");
  auto event = pull.next();
  ASSERT_TRUE(event && *event);
  EXPECT_EQ(odf_attr(**event, "name"), "A&B");
  // An entity that cannot be resolved makes the attribute look absent, the same result as for "c",
  // which is not there.
  EXPECT_EQ(odf_attr(**event, "b"), std::nullopt);
  EXPECT_EQ(odf_attr(**event, "c"), std::nullopt);
}

TEST(OdsBudget, CellsAndRowsCharge) {
  OdsBudget budget{5, false};
  OdsRow r;
  // Adding cells does not charge the budget: a and its repeat plus three empties make five cells,
  // and all five units are still there when the row is pushed.
  push_ods_cell(r, "a", 2, budget);
  push_ods_cell(r, "", 3, budget);
  EXPECT_FALSE(budget.cut);
  EXPECT_EQ(r.cells(), 5u);
  OdsSheet sheet;
  // One copy weighs 2, so three would need 6 of the 5 units. Two copies take 4, leave 1 and set
  // the cut flag.
  push_ods_row(sheet, r, 3, budget);  // two cells after the trailing empties go, fit 2 of 3
  EXPECT_TRUE(budget.cut);
  EXPECT_EQ(budget.left, 1u);
  ASSERT_EQ(sheet.rows.size(), 1u);
  EXPECT_EQ(sheet.rows[0].copies, 2u);
  EXPECT_EQ(sheet.cells(), 4u);
  // The flag stays set once raised, so it is cleared by hand to show that the next push does not
  // raise it.
  budget.cut = false;
  push_ods_row(sheet, {}, 4, budget);  // an empty row weighs one and is never a cut
  EXPECT_FALSE(budget.cut);
  EXPECT_EQ(budget.left, 0u);
  EXPECT_EQ(sheet.rows.size(), 2u);
  // With nothing left, empties still raise no flag, as they may yet turn out to be trailing ones.
  // The first cell with text does, and it is not added.
  OdsRow late;
  push_ods_cell(late, "", 9, budget);
  EXPECT_FALSE(budget.cut);
  push_ods_cell(late, "b", 1, budget);
  EXPECT_TRUE(budget.cut);
  EXPECT_EQ(late.cells(), 0u);
}

TEST(OdsBudget, NotesOnTheSheetThatReachedItAndLaterOnes) {
  const std::string bytes =
      ods_package("<table:table table:name=\"Groß\">" + row(cell("x", 4096), 4096) +
                  "</table:table><table:table table:name=\"Später\">" + row(cell("y", 4096)) +
                  "</table:table><table:table table:name=\"Leer\">" + row(cell("")) + "</table:table>");
  office_formats::TextLimits limits;
  // The first sheet alone renders to about 4 million characters, so this limit is set high enough
  // that the cell budget is what cuts.
  limits.max_chars = 40'000'000;
  auto text = ods_text(bytes, std::nullopt, limits);
  ASSERT_TRUE(text) << text.error();
  // 488 rows of 4,096 cells fit in 2,000,000; the next sheet gets the 1,152 left.
  EXPECT_NE(text->find("\n" + note(488 * 4096) + "\n--- Tabellenblatt: Später ---\n"), std::string::npos);
  // The last sheet comes after the budget is used up but has just an empty cell, so it lost
  // nothing and carries no note.
  EXPECT_TRUE(text->ends_with("y\n" + note(1152) + "\n--- Tabellenblatt: Leer ---\n\n"))
      << text->substr(text->size() - 300);
  const std::string later = text->substr(text->find("--- Tabellenblatt: Später ---\n"));
  // Neither the headings nor the notes contain a "y", so the count is the number of cells kept.
  EXPECT_EQ(std::ranges::count(later, 'y'), 1152);
}

TEST(OdsBudget, RowOfEightyTwoMillionCellsStaysSmall) {
  // 20,000 cells each repeated 4,096 times in a row repeated 4,096 times: the row cannot fit once,
  // so the sheet holds nothing and says so, without ever holding the cells.
  std::string cells;
  for (int i = 0; i < 20'000; ++i) cells += cell("x", 4096);
  const std::string bytes = ods_package("<table:table>" + row(cells, 4096) + "</table:table>");
  auto text = ods_text(bytes, std::nullopt, {});
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "--- Tabellenblatt: Tabelle1 ---\n" + note(0) + "\n");
  // ru_maxrss is the peak of the whole process, so tests that ran earlier in the same process
  // count towards it as well.
  rusage usage{};
  ASSERT_EQ(getrusage(RUSAGE_SELF, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 1024L * 1024);  // KiB: the cells one by one would take gigabytes
}

TEST(OdsText, RenderingStopsAtTheCap) {
  const std::string bytes = ods_package("<table:table>" + row(cell("ab", 4096), 4096) + "</table:table>");
  office_formats::TextLimits limits;
  limits.max_chars = 100;
  auto text = ods_text(bytes, std::nullopt, limits);
  ASSERT_TRUE(text);
  // The heading with its line end takes 32 characters, and 23 cells of "ab" with a tab fill the
  // other 69. A table without a name is headed Tabelle1.
  EXPECT_EQ(text->size(), 101u);
  EXPECT_TRUE(text->starts_with("--- Tabellenblatt: Tabelle1 ---\nab\tab\t"));
}

}  // namespace
}  // namespace extraction
