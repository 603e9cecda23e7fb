// Word and PowerPoint text: the paragraph reduction, the part order and headings, the caps, and
// hostile packages (an entity bomb, one deflate stream behind hundreds of parts).
#include "extraction/internal/ooxml_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"
#include "support/extraction/office_fixtures.h"
#include "support/office_formats/zip_writer.h"

namespace extraction {
namespace {

using office_formats::testing::make_zip;
using office_formats::testing::ZipMember;

// Spliced into root tags by body() and by the part lambda further down. Some inputs below bind
// other URIs or leave w undeclared and still give text, so the reduction does not depend on this
// exact namespace.
const std::string kW = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";

// Wraps paragraphs into a whole word/document.xml. The line break after the XML declaration is
// deliberate input as well: no expected text starts with it, so white space outside the root must
// not leak into the result.
std::string body(std::string_view paragraphs) {
  return "<?xml version=\"1.0\"?>\n<w:document " + kW + "><w:body>" + std::string(paragraphs) +
         "</w:body></w:document>";
}

// Each row pairs a part with its exact text. A closed paragraph ends in a line break, while a
// self-closed one adds nothing. A paragraph holding just a tab is reduced to its line break. Known
// entities and character references are decoded, but the undefined &nbsp; costs its whole text
// run, so "weg" vanishes and "da" stays. CDATA and comments give no text. In the Folie row pp is
// no paragraph despite its name, so x gets no line break.
TEST(OoxmlText, ParagraphsTable) {
  const std::pair<std::string, std::string> cases[] = {
      {body("<w:p><w:r><w:t>Hallo</w:t></w:r></w:p>"), "Hallo\n"},
      {body("<w:p><w:r><w:t>zwei </w:t></w:r><w:r><w:t>Läufe</w:t></w:r></w:p>"), "zwei Läufe\n"},
      {body("<w:p><w:r><w:tab/></w:r></w:p>"), "\n"},
      {body("<w:p/><w:p><w:r><w:t>x</w:t></w:r></w:p>"), "x\n"},
      {body("<w:p><w:r><w:t>A&amp;B &#x20AC;&#65;</w:t></w:r></w:p>"), "A&B €A\n"},
      {body("<w:p><w:r><w:t>weg&nbsp;</w:t><w:t>da</w:t></w:r></w:p>"), "da\n"},
      {body("<w:p><w:r><w:t><![CDATA[nicht]]></w:t><!-- nein --></w:r></w:p>"), "\n"},
      {"<p:sld xmlns:a='a' xmlns:p='p'><a:p><a:r><a:t>Folie</a:t></a:r></a:p><p:p>und</p:p><pp>x</pp></p:sld>",
       "Folie\nund\nx"},
      // A fault ends the reading with what came before it.
      {body("<w:p><w:r><w:t>gut</w:t></w:r></w:p><w:p><w:t>kaputt</w:r></w:p><w:p>nie</w:p>"), "gut\nkaputt"},
      {"<w:document><w:p>abgeschnitten", "abgeschnitten"},
      {"", ""},
  };
  for (const auto& [xml, expected] : cases) EXPECT_EQ(ooxml_text(xml), expected) << xml;
}

// Pins the wording for each way a part can fail: no archive, no such member, bytes that are not
// UTF-8. One budget serves all the calls, as it does when several parts of one package are read.
TEST(ReadOoxmlPart, Messages) {
  const office_formats::TextLimits limits;
  office_formats::InflateBudget budget(limits.inflate_budget);
  auto no_zip = read_ooxml_part("kein zip", "word/document.xml", limits, budget);
  ASSERT_FALSE(no_zip);
  EXPECT_TRUE(no_zip.error().starts_with("Kein gültiges Office-/ZIP-Dokument: ")) << no_zip.error();
  // The byte E4 opens a three-byte UTF-8 sequence, but the next byte is '<', so the part is
  // invalid in its middle and not merely cut short.
  const std::string zip = make_zip({{"a.xml", "<a/>"}, {"latin.xml", "<a>\xE4</a>"}});
  auto missing = read_ooxml_part(zip, "b.xml", limits, budget);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Dokumentteil 'b.xml' fehlt: ")) << missing.error();
  auto latin = read_ooxml_part(zip, "latin.xml", limits, budget);
  ASSERT_FALSE(latin);
  EXPECT_EQ(latin.error(), "Dokumentteil 'latin.xml' konnte nicht gelesen werden: kein gültiges UTF-8");
  const auto whole = read_ooxml_part(zip, "a.xml", limits, budget);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->text, "<a/>");
  EXPECT_FALSE(whole->cut);
  // A cut inside a character leaves the character out and says that the part goes on.
  office_formats::TextLimits small;
  // Four bytes hold "<a>" and the first half of the two-byte ä, so three bytes come back.
  small.part_cap = 4;
  auto cut = read_ooxml_part(make_zip({{"u.xml", "<a>ä</a>"}}), "u.xml", small, budget);
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(cut->text, "<a>");
  EXPECT_TRUE(cut->cut);
  // 3 + 2 + 4 bytes: the size of the whole part, not of the three bytes returned. The "zu groß"
  // message tested further down reports the full size too.
  EXPECT_EQ(cut->declared_size, 9u);
}

// Calls docx_text directly with the fixture that the guarded test sends through the helper. Both
// expect the same text, so a change to it has to be made in both places.
TEST(DocxText, TheLetter) {
  auto text = docx_text(testing::office_fixture("letter.docx"), office_formats::TextLimits{});
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "Hallo\nText in zwei Läufen\na\nb\nSeite  PAGE 7 gelöscht\n\n--- Kopfzeile 1 ---\nKopf\n\n"
            "--- Fußzeile 1 ---\nFuß\n");
}

// The members are stored out of order on purpose. Headers must sort by number, since as strings
// "header10" comes before "header2", and the notes follow the headers although they are stored
// first. The blank header3 gets no heading, and the invalid footer1 is dropped without failing the
// document.
TEST(DocxText, PartsInOrderBlankAndBrokenOnesLeftOut) {
  auto part = [](std::string_view root, std::string_view text) {
    return "<w:" + std::string(root) + " " + kW + "><w:p><w:r><w:t>" + std::string(text) +
           "</w:t></w:r></w:p></w:" + std::string(root) + ">";
  };
  const std::string zip = make_zip({
      {"word/footnotes.xml", part("footnotes", "Note")},
      {"word/header10.xml", part("hdr", "Zehn")},
      {"word/header2.xml", part("hdr", "Zwei")},
      {"word/header3.xml", part("hdr", " \t")},
      {"word/footer1.xml", "<w:ftr>\xFF</w:ftr>"},
      {"word/comments.xml", part("comments", "  eingerückt  ")},
  });
  auto text = docx_text(zip, office_formats::TextLimits{});
  ASSERT_TRUE(text) << text.error();
  // There is no word/document.xml here, so the text opens with the blank line that precedes a
  // heading. Trailing spaces of a part are stripped, leading ones stay.
  EXPECT_EQ(*text,
            "\n--- Kopfzeile 2 ---\nZwei\n\n--- Kopfzeile 10 ---\nZehn\n\n--- Fußnoten ---\nNote\n\n"
            "--- Kommentare ---\n  eingerückt\n");
  auto bad = docx_text("PK nichts", office_formats::TextLimits{});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Kein gültiges DOCX: ")) << bad.error();
  // A readable archive without any Word part is an empty text, not an error.
  EXPECT_EQ(docx_text(make_zip({{"other.xml", "x"}}), office_formats::TextLimits{}).value(), "");
}

// Reading must succeed: the entities expand to nothing, and the paragraph after them is still
// read.
TEST(DocxText, EntityBombAndExternalEntityGiveNothing) {
  auto text = docx_text(testing::office_fixture("laughs.docx"), office_formats::TextLimits{});
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "\n\nsicher\n");
}

// The cap counts characters, not bytes, and one more is returned so that a longer text can be told
// from one that just fits. With 5, six characters come back, "äöü", a line break and "me", which
// are nine bytes.
TEST(DocxText, StopsAtTheCapPlusOne) {
  const std::string zip = make_zip({{"word/document.xml", body("<w:p><w:r><w:t>äöü</w:t></w:r></w:p>"
                                                               "<w:p><w:r><w:t>mehr</w:t></w:r></w:p>")},
                                    {"word/header1.xml", body("<w:p><w:r><w:t>Kopf</w:t></w:r></w:p>")}});
  office_formats::TextLimits limits;
  limits.max_chars = 5;
  EXPECT_EQ(docx_text(zip, limits).value(), "äöü\nme");
  limits.max_chars = 9;
  // Ten characters: eight up to "mehr", its line break, and the line break that opens the heading
  // of the header part. The cut may fall inside a heading.
  EXPECT_EQ(docx_text(zip, limits).value(), "äöü\nmehr\n\n");
}

TEST(DocxText, SharedDeflateStreamBehindManyHeaders) {
  // 300 header parts of 15 MiB each over one deflate stream: the first part fills the text, the
  // budget stops the rest, and memory stays near one part.
  const std::string header =
      "<w:hdr " + kW + "><w:p><w:r><w:t>" + std::string(std::size_t{15} << 20, 'k') + "</w:t></w:r></w:p></w:hdr>";
  std::vector<ZipMember> members{{"word/header1.xml", header}};
  for (int i = 2; i <= 300; ++i) members.push_back({"word/header" + std::to_string(i) + ".xml", "", true, {}, 0});
  const std::string zip = make_zip(members);
  // Deflate shrinks data by a factor of about 1000 at best, so 300 separate streams of 15 MiB
  // would need over 4 MB. Staying below this bound shows that the stream really is shared.
  ASSERT_LT(zip.size(), 200'000u);
  const office_formats::TextLimits limits = office_formats::TextLimits::for_file(zip.size());
  auto text = docx_text(zip, limits);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(base::utf8_scalar_count(*text), limits.max_chars + 1);
  EXPECT_TRUE(text->starts_with("\n--- Kopfzeile 1 ---\nkkk"));
  // With a cap past the first part, the budget (32 MiB for this small file) leaves the rest unread.
  office_formats::TextLimits wide = limits;
  wide.max_chars = std::size_t{1} << 30;
  auto all = docx_text(zip, wide);
  ASSERT_TRUE(all);
  // Two parts fit the budget (30 of 32 MiB), a third would need 45. Each adds its 15 MiB of
  // letters, a heading of 21 bytes with both its line breaks, and the line break of its paragraph.
  // Running out of budget ends the text without an error.
  EXPECT_EQ(all->size(), 2 * (std::size_t{15} << 20) + 2 * 21 + 2);
}

// Headings carry the slide's own number: 3 follows 1 here, so they are not a count of the slides
// printed.
TEST(PptxText, SlidesInNumberOrderAlternateContentBothBranches) {
  auto text = pptx_text(testing::office_fixture("slides.pptx"), office_formats::TextLimits{});
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "--- Folie 1 ---\nTitel & Thema\nPunkt\nNeu\nAlt\n\n--- Folie 3 ---\nLetzte Folie\n\n");
}

// Unlike the Word reader, which drops a broken footer, the slide reader gives up on the first
// unreadable slide. The lone C3 is half a character at the true end of the part, so it is invalid
// and not a cut.
TEST(PptxText, FailuresAndEmptyPackages) {
  auto no_zip = pptx_text("x", office_formats::TextLimits{});
  ASSERT_FALSE(no_zip);
  EXPECT_TRUE(no_zip.error().starts_with("Kein gültiges PPTX-Dokument: ")) << no_zip.error();
  EXPECT_EQ(pptx_text(make_zip({{"ppt/presentation.xml", "<p/>"}}), office_formats::TextLimits{}).value(), "");
  // One slide that cannot be read fails the whole file, even one past the cap.
  office_formats::TextLimits limits;
  // The first heading alone exceeds three characters, yet slide 2 must still be read for its fault
  // to show.
  limits.max_chars = 3;
  auto broken = pptx_text(
      make_zip({{"ppt/slides/slide1.xml", "<a:p xmlns:a='a'>Lang genug</a:p>"}, {"ppt/slides/slide2.xml", "\xC3"}}),
      limits);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "Dokumentteil 'ppt/slides/slide2.xml' konnte nicht gelesen werden: kein gültiges UTF-8");
}

TEST(PartCap, ACutPartStandsOnlyWhenItsTextFillsWhatIsTaken) {
  // A hundred paragraphs of two-byte letters, read under a cap that cuts the part in its middle.
  std::string paragraphs;
  // Counting from 100 keeps the number at three digits, so every paragraph is 49 bytes long. The
  // caps below rely on that: in the Word part 113 bytes of wrapping, 38 paragraphs and 26 bytes
  // make 2001, which ends after the first byte of an ä. Changing the text or the wrapping means
  // working out both caps again.
  for (int i = 0; i < 100; ++i)
    paragraphs += "<w:p><w:r><w:t>Zeile " + std::to_string(100 + i) + " äöü</w:t></w:r></w:p>";
  const std::string document = body(paragraphs);
  // The w: paragraphs are reused although the slide does not declare that prefix.
  const std::string slide = "<p:sld xmlns:p='p' xmlns:a='a'><p:txBody>" + paragraphs + "</p:txBody></p:sld>";
  const struct {
    std::string_view name;
    std::string package;
    std::string_view part;
    std::size_t size;
    std::size_t cap;  // falls inside a two-byte letter
    // Both readers share this signature, so one loop can hold them to the same rules.
    base::Result<std::string> (*read)(std::string_view, const office_formats::TextLimits&);
    std::string_view start;
  } cases[] = {
      {"docx", make_zip({{"word/document.xml", document}}), "word/document.xml", document.size(), 2001, &docx_text,
       "Zeile 100 äöü\nZeile 101"},
      {"pptx", make_zip({{"ppt/slides/slide1.xml", slide}}), "ppt/slides/slide1.xml", slide.size(), 2027, &pptx_text,
       "--- Folie 1 ---\nZeile 100 äöü\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    office_formats::TextLimits limits;
    limits.part_cap = c.cap;
    // Nothing of what is taken lies past the cut: the text stands, and it is cut.
    limits.max_chars = 30;
    auto short_text = c.read(c.package, limits);
    ASSERT_TRUE(short_text) << short_text.error();
    EXPECT_EQ(base::utf8_scalar_count(*short_text), 31u);
    EXPECT_TRUE(short_text->starts_with(c.start)) << *short_text;
    // Text past the cut would be missing: the part is too large, never malformed or skipped.
    limits.max_chars = office_formats::kMaxDocumentChars;
    // The full text is 1400 characters and the cut part has only about 540, so the cap no longer
    // hides the loss and the reader has to refuse.
    auto refused = c.read(c.package, limits);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "'" + std::string(c.part) + "' ist zu groß zum Lesen (" + std::to_string(c.size) +
                                   " Bytes, Maximum " + std::to_string(c.cap) + ").");
    // A part of exactly the cap is whole.
    limits.part_cap = c.size;
    auto whole = c.read(c.package, limits);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_NE(whole->find("Zeile 199 äöü\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace extraction
