/*
 * Pins down how spreadsheets, Word files, presentations and PDFs are built from records read out
 * of JSON. The single steps come first, such as cell references, colours, style merging, line
 * wrapping and page breaks, and are called directly with their limits and exact refusal texts.
 * Packages that come out are opened again and their XML parts searched. The last group runs the
 * complete builders through the helper process and checks repeatable bytes, reading back and later
 * editing.
 */
#include "documents/document_build.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "support/extraction/real_helper_test.h"
#include "base/utf8.h"
#include "documents/find_replace.h"
#include "documents/internal/build_steps.h"
#include "extraction/internal/ooxml_text.h"
#include "office_formats/package_parts.h"

namespace documents {
namespace {

// A package or part that can't be read marks the test as failed but doesn't stop it. The caller
// goes on with an empty string.
std::string part_of(const std::string& package, std::string_view name) {
  auto archive = office_formats::ZipArchive::open(package);
  EXPECT_TRUE(archive) << archive.error();
  if (!archive) return {};
  auto text = office_formats::read_part(*archive, name);
  EXPECT_TRUE(text) << text.error();
  return text ? *text : std::string();
}

// The refusal's text, or a text no refusal has, so a wrong success fails the comparison.
template <class T>
std::string refusal_of(const base::Result<T>& result) {
  return result ? std::string("(accepted)") : result.error();
}

// Takes records through the same JSON readers as real input, so defaults and missing fields come
// from there. A refused list marks the test as failed and gives an empty vector.
template <class T>
std::vector<T> read(std::string_view json, RecordRead<T> reader) {
  auto records = read_list<T>(nlohmann::json::parse(json), reader);
  EXPECT_TRUE(records) << records.error();
  return records ? *records : std::vector<T>();
}

// ---- workbooks ----

TEST(CellZeroBased, References) {
  // The position is row then column, both counted from zero. Without a position the text must be
  // refused with exactly this message.
  struct Case {
    std::string_view text;
    std::optional<std::pair<std::uint32_t, std::uint16_t>> position;
    std::string_view message;
  };
  // CRXP is 3·17576 + 18·676 + 24·26 + 16 = 65536, so its zero-based column 65535 is the last one
  // that fits 16 bits, and CRXQ is one too far. The range refusal quotes the text as typed, blank
  // and lower case included, while the other refusal quotes it in capitals.
  const Case cases[] = {
      {"B3", std::pair{2u, std::uint16_t{1}}, ""},
      {"b3", std::pair{2u, std::uint16_t{1}}, ""},
      {" $B$3 ", std::pair{2u, std::uint16_t{1}}, ""},
      {"A1", std::pair{0u, std::uint16_t{0}}, ""},
      {"CRXP1", std::pair{0u, std::uint16_t{65535}}, ""},
      {"CRXQ1", std::nullopt, "Die Spalte in 'CRXQ1' liegt außerhalb des Bereichs."},
      {" crxq1", std::nullopt, "Die Spalte in ' crxq1' liegt außerhalb des Bereichs."},
      // Enough letters to wrap a 32-bit column around to a small one.
      {"ZZZZZZZZZZZZZZ1", std::nullopt, "Die Spalte in 'ZZZZZZZZZZZZZZ1' liegt außerhalb des Bereichs."},
      {"MWLRALP1", std::nullopt, "Die Spalte in 'MWLRALP1' liegt außerhalb des Bereichs."},  // wraps to 10524
      {"a:a", std::nullopt, "'A:A' ist keine Zellenangabe wie \"B3\"."},
      {"3", std::nullopt, "'3' ist keine Zellenangabe wie \"B3\"."},
      {"B0", std::nullopt, "'B0' ist keine Zellenangabe wie \"B3\"."},
  };
  for (const Case& c : cases) {
    const auto got = cell_zero_based(c.text);
    if (c.position) {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(got->row, c.position->first) << c.text;
      EXPECT_EQ(got->column, c.position->second) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(refusal_of(got), c.message);
    }
  }
}

TEST(ParseRange, CornersInAnyOrder) {
  const auto a = parse_range("A1:B2");
  // The corners come in reverse, in lower case and with blanks around them, and must still give
  // the same first and last values.
  const auto b = parse_range(" b2:a1 ");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(std::tie(a->first_row, a->last_row, a->first_column, a->last_column),
            std::tie(b->first_row, b->last_row, b->first_column, b->last_column));
  EXPECT_EQ(a->last_row, 1u);
  // A single cell is a range whose first and last corner are the same: C3 gives row 2 and column 2
  // on both sides.
  const auto single = parse_range("$C$3");
  ASSERT_TRUE(single);
  EXPECT_EQ(std::tie(single->first_row, single->last_row, single->first_column, single->last_column),
            std::make_tuple(2u, 2u, std::uint16_t{2}, std::uint16_t{2}));
  // The text is split at the first colon, so the whole rest is taken as the second corner and
  // quoted in the refusal.
  EXPECT_EQ(refusal_of(parse_range("A1:B2:C3")), "'B2:C3' ist keine Zellenangabe wie \"B3\".");
}

TEST(ParseColor, Forms) {
  // Blanks around the text and leading # signs, even two, are dropped, and the case of the digits
  // makes no difference.
  for (std::string_view same : {"#1f4e79", "1F4E79", "##1F4E79", " #1F4E79 "}) {
    const auto color = parse_color(same);
    ASSERT_TRUE(color) << same;
    EXPECT_EQ(*color, 0x1F4E79u) << same;
  }
  EXPECT_EQ(refusal_of(parse_color("#1F4E7")), "'#1F4E7' ist keine Farbe im Format \"#RRGGBB\".");
  EXPECT_EQ(refusal_of(parse_color("red")), "'red' ist keine Farbe im Format \"#RRGGBB\".");
  // Six characters aren't enough, since G is no hexadecimal digit.
  EXPECT_FALSE(parse_color("#1F4E7G"));
  EXPECT_FALSE(parse_color(""));
}

TEST(RowHeight, PointsToPixels) {
  // A point is 4/3 of a pixel here, so 15 gives 20 and 15.2 gives 20.27, rounded to 20. Results
  // outside the unsigned 32-bit range end at its limits: a negative height becomes 0 and a huge
  // one the largest value.
  EXPECT_EQ(row_height_pixels(15), 20u);
  EXPECT_EQ(row_height_pixels(15.2), 20u);
  EXPECT_EQ(row_height_pixels(15.375), 21u);  // 20.5, half away from zero
  EXPECT_EQ(row_height_pixels(-3), 0u);
  EXPECT_EQ(row_height_pixels(1e20), 4'294'967'295u);
}

TEST(ResolveStyle, PropertyByProperty) {
  CellStyle first{.range = "A1:B2", .bold = true, .color = "#000000"};
  CellStyle second{.range = "B2", .color = "#FF0000"};
  CellStyle plain{.range = "A1", .bold = false};
  // The entries are given the addresses of the styles, so the styles have to outlive the array.
  const StyleEntry entries[] = {{*parse_range("A1:B2"), &first}, {*parse_range("B2"), &second}};
  // B2 lies in both ranges. The second entry sets only the colour, so bold still comes from the
  // first, while the later colour replaces the earlier one.
  const CellStyle b2 = resolve_style(entries, false, {1, 1});
  EXPECT_EQ(b2.bold, true);
  EXPECT_EQ(b2.color, "#FF0000");
  const CellStyle a1 = resolve_style(entries, false, {0, 0});
  EXPECT_EQ(a1.color, "#000000");
  // Row 2 lies below A1:B2, so no entry applies and bold stays unset.
  EXPECT_FALSE(resolve_style(entries, false, {2, 0}).bold);

  // With the header flag set and no entries, a cell in row 0 is bold whatever its column, and row
  // 1 is left alone.
  EXPECT_EQ(resolve_style({}, true, {0, 5}).bold, true);
  EXPECT_FALSE(resolve_style({}, true, {1, 0}).bold);
  // An explicit false differs from a value that isn't set: it takes the bold away from a header
  // cell.
  const StyleEntry over_header[] = {{*parse_range("A1"), &plain}};
  EXPECT_EQ(resolve_style(over_header, true, {0, 0}).bold, false);
}

TEST(XlsxChecks, Limits) {
  std::vector<DocumentSheet> sheets(21);
  EXPECT_EQ(refusal_of(check_sheets(sheets)), "Zu viele Tabellenblätter (21, Maximum 20).");
  EXPECT_EQ(refusal_of(check_sheets({})), "sheets darf nicht leer sein (mindestens ein Tabellenblatt).");
  sheets.resize(1);
  // The rows are empty, so only their number is tested: 50,000 is still accepted and one more is
  // refused.
  sheets[0].rows.resize(50'000);
  EXPECT_TRUE(check_sheets(sheets));
  sheets[0].rows.resize(50'001);
  EXPECT_EQ(refusal_of(check_sheets(sheets)), "Zu viele Zeilen in einem Tabellenblatt (50001, Maximum 50000).");
  sheets[0].rows.assign(3, {});
  // Only the third row is too wide, so a check that looked at the first row alone would miss it.
  sheets[0].rows[2].resize(257);
  EXPECT_EQ(refusal_of(check_sheets(sheets)), "Zu viele Spalten in einer Zeile (257, Maximum 256).");
}

TEST(BuildXlsx, ValidatesOnlyResolvedValues) {
  // A colour no written cell takes, or one a later style replaces, is never read.
  const auto sheets = read<DocumentSheet>(R"([{"rows": [["x", "y"]], "styles": [
      {"range": "Z9", "color": "red"},
      {"range": "A1:B1", "color": "red"}, {"range": "A1:B1", "color": "#00FF00"}]}])",
                                          &read_document_sheet);
  const auto built = write_xlsx(sheets);
  ASSERT_TRUE(built) << built.error();
  // The stylesheet stores a colour with its opacity in front, so #00FF00 appears as FF00FF00.
  EXPECT_NE(part_of(*built, "xl/styles.xml").find(R"(<color rgb="FF00FF00"/>)"), std::string::npos);
  // Here the bad colour reaches a written cell, so it's parsed and the whole build is refused.
  const auto bad = read<DocumentSheet>(R"([{"rows": [["x"]], "styles": [{"range": "A1", "background": "blau"}]}])",
                                       &read_document_sheet);
  EXPECT_EQ(refusal_of(write_xlsx(bad)), "'blau' ist keine Farbe im Format \"#RRGGBB\".");
}

TEST(BuildXlsx, OneFormatForAStyledColumn) {
  nlohmann::json rows = nlohmann::json::array();
  // The library turns a brace list into an object only if every element is a pair that starts with
  // a string. The number i comes first here, so each row stays an array of two cells.
  for (int i = 0; i < 500; ++i) rows.push_back({i, "t"});
  // The additional braces around the sheet and around the style make arrays with one object each.
  const nlohmann::json sheets = {{{"rows", rows}, {"styles", {{{"range", "A1:A500"}, {"bold", true}}}}}};
  const auto built = write_xlsx(read<DocumentSheet>(sheets.dump(), &read_document_sheet));
  ASSERT_TRUE(built) << built.error();
  const std::string styles = part_of(*built, "xl/styles.xml");
  // Two formats are the default and one bold format shared by all 500 cells. A format per cell
  // would raise the count to 501.
  EXPECT_NE(styles.find(R"(<cellXfs count="2">)"), std::string::npos) << styles;
  const std::string sheet = part_of(*built, "xl/worksheets/sheet1.xml");
  // Row 500 holds 499 because the loop counts from 0. The bold format has index 1.
  EXPECT_NE(sheet.find(R"(<c r="A500" s="1"><v>499</v></c>)"), std::string::npos);
  EXPECT_NE(sheet.find(R"(<c r="B500" t="s"><v>0</v></c>)"), std::string::npos) << "one shared string for all";
}

// ---- Word documents ----

TEST(HeadingSize, ByLevel) {
  // Sizes are in half points, so 36 means 18 points. A missing level or level 0 counts as level 1,
  // and levels above 3 keep the size of level 3.
  EXPECT_EQ(heading_half_points(std::nullopt), 36u);
  EXPECT_EQ(heading_half_points(0), 36u);
  EXPECT_EQ(heading_half_points(1), 36u);
  EXPECT_EQ(heading_half_points(2), 30u);
  EXPECT_EQ(heading_half_points(3), 26u);
  EXPECT_EQ(heading_half_points(200), 26u);
}

TEST(BuildDocx, EachNumberedRunIsAListOfItsOwn) {
  // The heading and the table each end a run of numbered blocks, so "c" and "d" start new lists
  // while "a" and "b" share one.
  const auto blocks = read<DocumentBlock>(R"([
      {"type": "numbered", "text": "a"}, {"type": "numbered", "text": "b"},
      {"type": "heading", "text": "h"},
      {"type": "numbered", "text": "c"},
      {"type": "table", "rows": [["t"]]},
      {"type": "numbered", "text": "d"}, {"type": "bullet", "text": "e"}])",
                                          &read_document_block);
  const auto built = write_docx(blocks);
  ASSERT_TRUE(built) << built.error();
  const std::string body = part_of(*built, "word/document.xml");
  // Collects the list number of each list paragraph in document order, reading from behind the
  // marker to the closing quote.
  auto num_ids = [&] {
    std::vector<std::string> out;
    const std::string_view marker = R"(<w:numId w:val=")";
    for (std::size_t at = body.find(marker); at != std::string::npos; at = body.find(marker, at + 1))
      out.push_back(body.substr(at + marker.size(), body.find('"', at + marker.size()) - at - marker.size()));
    return out;
  };
  // Bullets use list 1 and the first numbered run list 2. Each later run takes the next free
  // number, so 3 belongs to "c" and 4 to "d".
  EXPECT_EQ(num_ids(), (std::vector<std::string>{"2", "2", "3", "4", "1"}));
  const std::string numbering = part_of(*built, "word/numbering.xml");
  // Lists 3 and 4 share the numbering definition of list 2. Without the start override Word would
  // go on counting from the run before instead of starting at 1.
  for (std::string_view instance : {"3", "4"})
    EXPECT_NE(numbering.find(fmt::format(R"(<w:num w:numId="{}"><w:abstractNumId w:val="2"/><w:lvlOverride )"
                                         R"(w:ilvl="0"><w:startOverride w:val="1"/></w:lvlOverride></w:num>)",
                                         instance)),
              std::string::npos)
        << numbering;
  // Three numbered runs need no list beyond 4.
  EXPECT_EQ(numbering.find(R"(w:numId="5")"), std::string::npos);
}

// ---- presentations ----

TEST(SlideParagraph, AsWritten) {
  // The form feed is dropped because XML 1.0 can't hold it, while the tab stays and the less-than
  // sign is escaped. The size is in hundredths of a point, so 1800 is 18 points.
  EXPECT_EQ(slide_paragraph("a<b\x0c\t", 1800, Bold::no, Bulleted::yes),
            R"(<a:p><a:pPr marL="285750" indent="-285750"><a:buFont typeface="Arial"/><a:buChar char="&#8226;"/>)"
            R"(</a:pPr><a:r><a:rPr lang="de-DE" sz="1800" dirty="0"/><a:t>a&lt;b)"
            "\t</a:t></a:r></a:p>");
  // The buNone element is written out so that the paragraph shows no bullet it would otherwise
  // inherit from the layout.
  EXPECT_EQ(slide_paragraph("T", 4000, Bold::yes, Bulleted::no),
            R"(<a:p><a:pPr><a:buNone/></a:pPr><a:r><a:rPr lang="de-DE" sz="4000" b="1" dirty="0"/><a:t>T</a:t>)"
            R"(</a:r></a:p>)");
}

TEST(PptxChecks, Messages) {
  std::vector<DocumentSlide> slides(201, DocumentSlide{.title = "x"});
  EXPECT_EQ(refusal_of(check_slides(slides)), "Zu viele Folien (201, Maximum 200).");
  slides.resize(2);
  // Bullets and body lines count together: 40 + 21 = 61. Taking one body line away below gives 60,
  // which is accepted.
  slides[1] = DocumentSlide{.bullets = std::vector<std::string>(40), .body = std::vector<std::string>(21)};
  EXPECT_EQ(refusal_of(check_slides(slides)),
            "Zu viel Text auf einer Folie (61 Zeilen, Maximum 60) — auf mehrere Folien verteilen.");
  slides[1].body->pop_back();
  EXPECT_TRUE(check_slides(slides));
  // Lists that are there but empty don't count as text. A title that is there does, even if it's
  // empty, as the last check shows.
  slides[1] = DocumentSlide{.bullets = std::vector<std::string>(), .body = std::vector<std::string>()};
  EXPECT_EQ(refusal_of(check_slides(slides)), "Jede Folie braucht mindestens einen title oder Text (bullets/body).");
  slides[1].title = "";
  EXPECT_TRUE(check_slides(slides));
}

// ---- PDF ----

TEST(WrapLines, BudgetsAndWords) {
  // Tabs, line breaks and repeated blanks each shrink to one space, so text with a blank line in
  // it still becomes one line.
  const auto lines = wrap_lines("eins\tzwei\n\n  drei   vier", false, 11, 0, 5.5f);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "eins zwei drei vier");
  EXPECT_EQ(lines[0].space_before, 5.5f);

  // Budgets: 87 for paragraphs, 84 for list items, 48, 60 and 74 for the headings.
  const std::pair<float, float> styles[] = {{11, 0}, {11, 18}, {20, 0}, {16, 0}, {13, 0}};
  const std::size_t budgets[] = {87, 84, 48, 60, 74};
  for (std::size_t i = 0; i < 5; ++i) {
    // Each budget is tested from both sides: a word of exactly that length fits on one line, and
    // one character more takes a second.
    const auto fitted = wrap_lines(std::string(budgets[i], 'x'), false, styles[i].first, styles[i].second, 0);
    EXPECT_EQ(fitted.size(), 1u) << budgets[i];
    EXPECT_EQ(wrap_lines(std::string(budgets[i] + 1, 'x'), false, styles[i].first, styles[i].second, 0).size(), 2u);
  }
  // Blank text still gives one empty line that keeps its style, so an empty block takes up room on
  // the page.
  const auto empty = wrap_lines(" \n ", true, 20, 0, 18);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].text, "");
  EXPECT_TRUE(empty[0].bold);
}

TEST(WrapLines, ALongWordGoesOnOverTheNextLines) {
  std::string word;
  for (int i = 0; i < 200; ++i) word += i % 2 == 0 ? "ä" : "b";
  // The long word doesn't fit behind "vor", so it starts on a line of its own and is cut at the
  // budget: 87 + 87 + 26 characters. "nach" fits behind the last 26.
  const auto lines = wrap_lines("vor " + word + " nach", false, 11, 0, 5.5f);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].text, "vor");
  EXPECT_EQ(lines[1].text + lines[2].text + lines[3].text.substr(0, lines[3].text.find(' ')), word);
  EXPECT_EQ(base::utf8_scalar_count(lines[1].text), 87u);  // characters, not bytes
  EXPECT_EQ(base::utf8_scalar_count(lines[2].text), 87u);
  EXPECT_EQ(lines[3].text.substr(lines[3].text.find(' ')), " nach");
  // Only the first line of a block carries the space above it.
  EXPECT_EQ(lines[1].space_before, 0);
}

TEST(PadCell, Widths) {
  // The width counts characters: "Köln" has four in five bytes and gets five blanks. Longer text
  // is returned whole, not cut.
  EXPECT_EQ(pad_cell("Köln", 9), "Köln     ");
  EXPECT_EQ(pad_cell("Alexandra", 4), "Alexandra");
  EXPECT_EQ(pad_cell("", 2), "  ");
}

TEST(LayOutPdf, BlockStyles) {
  const auto blocks = read<DocumentBlock>(R"([
      {"type": "heading", "text": "H"}, {"type": "heading", "text": "H9", "level": 9},
      {"type": "bullet", "text": "b"}, {"type": "numbered", "text": "n"},
      {"type": "table", "rows": [["Name", "Ort"], ["Alexandra", "Köln"], ["x"]]}])",
                                          &read_document_block);
  const auto lines = lay_out_pdf(blocks);
  ASSERT_TRUE(lines) << lines.error();
  // Two headings, two list items and three table rows make seven lines.
  ASSERT_EQ(lines->size(), 7u);
  const PdfLine& h = (*lines)[0];
  EXPECT_EQ(std::tie(h.size, h.bold, h.space_before), std::make_tuple(20.f, true, 18.f));
  // Level 9 gets the size of the smallest heading. The space above is nine tenths of the size in
  // both cases: 18 for 20 and 11.7 for 13.
  EXPECT_EQ((*lines)[1].size, 13.f);
  EXPECT_EQ((*lines)[1].space_before, 11.7f);
  EXPECT_EQ((*lines)[2].text, "\u2022 b");
  EXPECT_EQ((*lines)[2].indent, 18.f);
  EXPECT_EQ((*lines)[3].text, "\u2013 n");
  // The first table row is bold. Columns are as wide as their longest cell, here 9 and 4
  // characters, with three blanks between them, so "Name" is followed by 5 + 3 blanks.
  EXPECT_EQ((*lines)[4].text, "Name        Ort ");
  EXPECT_TRUE((*lines)[4].bold);
  EXPECT_EQ((*lines)[4].space_before, 5.5f);
  EXPECT_EQ((*lines)[5].text, "Alexandra   Köln");
  EXPECT_FALSE((*lines)[5].bold);
  // A row with fewer cells ends after its last one: "x" is padded to 9, with no gap or second
  // column behind it.
  EXPECT_EQ((*lines)[6].text, "x        ");
}

TEST(BreakPages, FortyEightLinesOnTheFirstPage) {
  std::string text;
  // 22 words of three letters with 21 blanks between them fill the 87 characters of a line
  // exactly, so this makes 100 lines, enough to fill two pages.
  for (int i = 0; i < 100 * 22; ++i) text += "abc ";
  const auto lines = wrap_lines(text, false, 11, 0, 5.5f);
  ASSERT_GE(lines.size(), 49u + 49u);
  const auto pages = break_pages(lines);
  ASSERT_GE(pages.size(), 2u);
  // The first line's space of 5.5 moves every baseline on page one down from 770.34 to 764.84.
  // With 14.85 per line the 49th baseline would then lie at 52.04 instead of 57.54, so that line
  // moves to the next page.
  EXPECT_EQ(pages[0].size(), 48u);
  EXPECT_EQ(pages[1].size(), 49u);
  const std::string first = draw_pdf_page(pages[0]);
  EXPECT_TRUE(first.starts_with("BT\n1 0 0 1 56.7 764.84 Tm\n/F1 11 Tf\n14.85 TL\n(")) << first.substr(0, 80);
  EXPECT_NE(first.find("1 0 0 1 56.7 749.99 Tm\n"), std::string::npos);
  EXPECT_TRUE(first.ends_with(") Tj\nET\n"));
  EXPECT_TRUE(draw_pdf_page(pages[1]).starts_with("BT\n1 0 0 1 56.7 770.34 Tm\n"));
  // No lines still give one page, so the PDF is never without pages.
  EXPECT_EQ(break_pages({}).size(), 1u);
}

TEST(WinAnsi, Characters) {
  EXPECT_EQ(win_ansi("a ä ß € – • „x“ ™"), "a \xE4 \xDF \x80 \x96 \x95 \x84x\x93 \x99");
  // Characters the encoding lacks, and control characters, become one question mark each. The
  // count goes by character: the two Cyrillic bytes give one mark and the three Chinese bytes one.
  EXPECT_EQ(win_ansi("Жx中\n\x7f\u0081"), "?x????");
}

// ---- through the guard helper ----

class Builders : public extraction::testing::RealHelperTest {};

TEST_F(Builders, EqualInputEqualBytesAndThePresentationReadsBack) {
  const auto slides = read<DocumentSlide>(
      R"([{"title": "Eins", "bullets": ["a"]}, {"title": "Zwei"}, {"body": ["drei"]}])", &read_document_slide);
  // Built twice from the same records, the bytes must match, so no time stamp or random id may get
  // into the package.
  const auto once = build_pptx(slides);
  const auto twice = build_pptx(slides);
  ASSERT_TRUE(once) << once.error();
  ASSERT_TRUE(twice) << twice.error();
  EXPECT_EQ(*once, *twice);
  const auto text = extraction::pptx_text(*once, {});
  ASSERT_TRUE(text) << text.error();
  EXPECT_NE(text->find("--- Folie 1 ---\nEins\na\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("--- Folie 2 ---\nZwei\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("--- Folie 3 ---\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("drei"), std::string::npos) << *text;

  const auto blocks =
      read<DocumentBlock>(R"([{"type": "heading", "text": "T"}, {"type": "numbered"}])", &read_document_block);
  // Both builders take the same blocks and have the same signature, so one loop covers them. The
  // second block has no text, which must not stop either.
  for (auto build : {&build_docx, &build_pdf}) {
    const auto a = build(blocks);
    const auto b = build(blocks);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
  }
  const auto sheets = read<DocumentSheet>(R"([{"rows": [[1, "x", true]]}])", &read_document_sheet);
  const auto x1 = build_xlsx(sheets);
  const auto x2 = build_xlsx(sheets);
  ASSERT_TRUE(x1 && x2);
  EXPECT_EQ(*x1, *x2);
}

TEST_F(Builders, EveryParagraphTheyMakeCanBeEditedAgain) {
  // The longest paragraph, of two-byte letters, is as long as a block text the content writers take.
  std::string longest;
  // One character fewer than the limit, so that the Z fills it exactly. The Z occurs once, which
  // is why the edit below must report one change.
  for (std::size_t i = 1; i < kMaxParagraphChars; ++i) longest += "\u00e4";
  longest += "Z";
  const std::string refusal =
      "Ein Absatz ist zu lang (20001 Zeichen, Maximum 20000) — bitte auf mehrere Absätze verteilen.";
  using Build = std::function<base::Result<std::string>(const std::string&)>;
  const Build paragraph = [](const std::string& t) { return build_docx({{DocumentBlock{"paragraph", t}}}); };
  const Build cell = [](const std::string& t) {
    return build_docx({{DocumentBlock{"table", std::nullopt, std::nullopt, {{{"a", t}}}}}});
  };
  const Build title = [](const std::string& t) { return build_pptx({{DocumentSlide{.title = t}}}); };
  const Build bullet = [](const std::string& t) {
    return build_pptx({{DocumentSlide{.title = "x", .bullets = std::vector{t}}}});
  };
  const Build body = [](const std::string& t) { return build_pptx({{DocumentSlide{.body = std::vector{t}}}}); };
  const struct {
    std::string_view name;
    DocumentKind kind;
    Build build;
  } cases[] = {{"paragraph", DocumentKind::docx, paragraph},
               {"table cell", DocumentKind::docx, cell},
               {"title", DocumentKind::pptx, title},
               {"bullet", DocumentKind::pptx, bullet},
               {"body", DocumentKind::pptx, body}};
  const documents::DocumentTextEdit edit{"Z", "Y"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto built = c.build(longest);
    ASSERT_TRUE(built) << built.error();
    // Builder and editor have to agree on the limit. If the builder took longer paragraphs than
    // the editor, a fresh document could be refused on its first edit.
    const auto edited = documents::edit_document_blocks(c.kind, *built, {{edit}});
    ASSERT_TRUE(edited) << edited.error();
    EXPECT_EQ(edited->changes, 1u);
    // One more character makes 20001, and each builder has to refuse it in the same words.
    EXPECT_EQ(refusal_of(c.build(longest + "x")), refusal);
  }
}

TEST_F(Builders, ChecksComeBeforeTheGuardAndTheStepsRefusalsComeBack) {
  EXPECT_EQ(refusal_of(build_docx({})), "blocks darf nicht leer sein (mindestens ein Absatz).");
  EXPECT_EQ(refusal_of(build_pptx({})), "slides darf nicht leer sein (mindestens eine Folie).");
  // The first block is valid, so the refusal has to come from looking at the second one as well.
  const auto blocks = read<DocumentBlock>(R"([{"type": "paragraph"}, {"type": "liste"}])", &read_document_block);
  EXPECT_EQ(refusal_of(build_pdf(blocks)),
            "Unbekannter Blocktyp 'liste' — erlaubt sind heading, paragraph, bullet, numbered und table.");
  // The freeze position is checked even though the sheet has no rows to freeze.
  const auto sheets = read<DocumentSheet>(R"([{"rows": [], "freeze": "ZZZZ9"}])", &read_document_sheet);
  EXPECT_EQ(refusal_of(build_xlsx(sheets)), "Die Spalte in 'ZZZZ9' liegt außerhalb des Bereichs.");
}

}  // namespace
}  // namespace documents
