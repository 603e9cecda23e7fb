/*
 * Checks how PDF text and form fields are read, replaced and filled, on small documents built from
 * lists of object strings. Reading gives a text the id of its page and operation, and a field the
 * id of its position; apply_document_content looks the same place up again by that id, so reading
 * and writing have to count alike. Several tests therefore write, read the result back and compare
 * the page content exactly. Where the file itself matters, qpdf and pdftotext judge the output as
 * well. References such as "9 0 R" depend on the order of the object list, so inserting an object
 * means renumbering them.
 */
#include "documents/internal/pdf_content.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "support/extraction/real_helper_test.h"
#include "support/office_formats/zip_writer.h"
#include "base/temp_home.h"
#include "documents/document_content.h"
#include "support/extraction/pdf_fixture.h"

namespace documents {
namespace {

using documents::DocumentKind;

// Page 1: a WinAnsi Helvetica line (operation 3), a line of blanks, text in a font whose dictionary
// says nothing of its codes, and a hex string; page 2 draws no text; page 3 shows text before any
// font, a kerned TJ and a two-byte Identity-H string read through its ToUnicode CMap.
constexpr std::string_view kPage1 =
    "BT /F1 12 Tf 72 700 Td (Hallo Welt) Tj ( ) Tj ET "  // 0 BT, 1 Tf, 2 Td, 3 Tj, 4 Tj, 5 ET
    "BT /F2 10 Tf (ohne) Tj ET "                         // 6 BT, 7 Tf, 8 Tj, 9 ET
    "BT /F1 10 Tf 72 650 Td <4865782074657874> Tj ET";   // 10 BT, 11 Tf, 12 Td, 13 Tj, 14 ET
// The string before BT is operation 0, so the TJ has number 4 and the last Tj number 6.
constexpr std::string_view kPage3 =
    "(vorher) Tj BT /F1 12 Tf 72 700 Td [(Hal) -20 (lo)] TJ /F3 12 Tf <00010002> Tj ET";  // 0 Tj … 4 TJ, 5 Tf, 6 Tj

// An object's number is its place in the list, starting at 1: pages are 3 to 5, their contents 6
// to 8, the fonts 9 to 11, the CMap 12 and the descendant font 13. Objects passed in extra
// therefore begin at 14, and extra_catalog may refer to them by that number.
std::string text_pdf(std::string_view page3 = kPage3, std::string_view extra_catalog = "",
                     std::vector<std::string> extra = {}) {
  // The three pages share these resources, so a font name means the same font on each of them.
  const std::string resources = "/Resources << /Font << /F1 9 0 R /F2 10 0 R /F3 11 0 R >> >>";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R " + std::string(extra_catalog) + " >>",
      "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] " + resources + " /Contents 6 0 R >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] " + resources + " /Contents 7 0 R >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] " + resources + " /Contents 8 0 R >>",
      pdf_fixture::stream("", kPage1),
      pdf_fixture::stream("", "0 0 m 100 100 l S"),
      pdf_fixture::stream("", page3),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Type /Font /Subtype /Type0 /BaseFont /Gothic /Encoding /Identity-H /DescendantFonts [13 0 R] "
      "/ToUnicode 12 0 R >>",
      pdf_fixture::stream("",
                          "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
                          "1 begincodespacerange <0000> <FFFF> endcodespacerange\n"
                          "1 beginbfrange <0001> <0005> <0041> endbfrange\nendcmap end end"),
      "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Gothic "
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> >>",
  };
  for (std::string& object : extra) objects.push_back(std::move(object));
  return pdf_fixture::build(objects);
}

std::vector<std::string> page_contents(std::string_view pdf) {
  auto loaded = office_formats::load_pdf(pdf);
  // ASSERT_TRUE only works in functions returning void. The failure is recorded here instead, and
  // the empty list makes the caller's comparison fail too.
  EXPECT_TRUE(loaded.has_value());
  std::vector<std::string> out;
  if (!loaded) return out;
  // One budget serves the whole document, so the pages draw on a common allowance for unpacked
  // data. A page that cannot be read yields "?" and thereby fails the comparison.
  office_formats::InflateBudget budget(kMaxDocumentContent);
  for (QPDFObjectHandle page : (*loaded)->qpdf.getAllPages()) {
    out.push_back(office_formats::pdf_page_content(page, kMaxPageContent, budget).value_or("?"));
  }
  return out;
}

class PdfText : public extraction::testing::RealHelperTest {};

TEST_F(PdfText, PagesListTheirSegmentsWithTheirOperationNumbers) {
  auto content = read_document_content(DocumentKind::pdf, text_pdf());
  ASSERT_TRUE(content) << content.error();
  // Page 1 lists operations 3 and 13; the blank string (4) and the text in the font without a
  // known encoding (8) are left out. Page 2 has no text and so no group, but page 3 keeps its
  // number. There the string before any font (0) is missing, and the TJ is shown as "Hallo",
  // joined from "Hal" and "lo", without being editable.
  const std::vector<ContentGroup> expected = {
      {"Seite 1", {{"p:1/t:3", "Hallo Welt", "body", true}, {"p:1/t:13", "Hex text", "body", true}}},
      {"Seite 3", {{"p:3/t:4", "Hallo", "body", false}, {"p:3/t:6", "AB", "body", true}}},
  };
  EXPECT_EQ(content->groups, expected);
  EXPECT_TRUE(content->fields.empty());
  EXPECT_TRUE(content->editable);
  EXPECT_FALSE(content->truncated);
  EXPECT_EQ(content->note,
            "In einem PDF wird vorhandener Text ersetzt, das Layout bleibt unverändert. Neue Zeichen brauchen ein "
            "Zeichen, das die eingebettete Schrift kennt, sonst bleibt die Stelle leer. Umfangreiche Änderungen besser "
            "als neues PDF schreiben lassen.");
}

// A readable PDF without text is a success with editable unset and a note for the user; bytes that
// are no PDF are an error.
TEST_F(PdfText, NoTextAndNoFormIsNotEditable) {
  auto content = read_document_content(DocumentKind::pdf, pdf_fixture::one_page("0 0 m 1 1 l S", "<< >>"));
  ASSERT_TRUE(content) << content.error();
  EXPECT_TRUE(content->groups.empty());
  EXPECT_FALSE(content->editable);
  EXPECT_EQ(content->note,
            "Dieses PDF enthält keinen auslesbaren Text (zum Beispiel ein Scan). Es lässt sich hier ansehen, aber "
            "nicht bearbeiten.");
  auto broken = read_document_content(DocumentKind::pdf, "kein PDF");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Kein gültiges PDF: ")) << broken.error();
}

TEST_F(PdfText, ReplacedTextsStayInTheirOperationsAndNotation) {
  const std::string pdf = text_pdf();
  // Given out of page order on purpose, while the report below follows the pages. "p:+1" is read
  // as page 1. The hex string stays a hex string: "Grüße " becomes 47 72 FC DF 65 20, one WinAnsi
  // byte for each character.
  const std::vector<ContentBlockEdit> edits = {{"p:3/t:6", "BAD"}, {"p:1/t:3", "Guten Tag"}, {"p:+1/t:13", "Grüße 漢"}};
  auto written = apply_document_content(DocumentKind::pdf, pdf, edits, {}, {});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->applied,
            (std::vector<std::string>{"Seite 1: Text ersetzt", "Seite 1: Text ersetzt", "Seite 3: Text ersetzt"}));
  EXPECT_EQ(written->changes, 3u);

  // Compares decoded page contents, so a changed operator, number or blank outside the replaced
  // strings would show up.
  const std::vector<std::string> pages = page_contents(written->bytes);
  ASSERT_EQ(pages.size(), 3u);
  auto loaded = office_formats::load_pdf(written->bytes);
  ASSERT_TRUE(loaded);
  QPDFObjectHandle first = (*loaded)->qpdf.getAllPages()[0];
  EXPECT_EQ(first.getKey("/Contents").getDict().getKey("/Filter").unparse(), "/FlateDecode")
      << "a replaced stream is stored compressed";
  // Only the strings changed; "漢" has no WinAnsi code and is left out.
  EXPECT_EQ(pages[0],
            "BT /F1 12 Tf 72 700 Td (Guten Tag) Tj ( ) Tj ET BT /F2 10 Tf (ohne) Tj ET "
            "BT /F1 10 Tf 72 650 Td <4772FCDF6520> Tj ET");
  // The CMap maps codes 0001 to 0005 to "A" to "E". "BAD" is therefore written as 0002, 0001 and
  // 0004, two bytes each.
  EXPECT_EQ(pages[2], "(vorher) Tj BT /F1 12 Tf 72 700 Td [(Hal) -20 (lo)] TJ /F3 12 Tf <000200010004> Tj ET");

  auto reread = read_document_content(DocumentKind::pdf, written->bytes);
  ASSERT_TRUE(reread) << reread.error();
  ASSERT_EQ(reread->groups.size(), 2u);
  EXPECT_EQ(reread->groups[0].blocks[0], (ContentBlock{"p:1/t:3", "Guten Tag", "body", true}));
  // The trailing blank is what remains after the character without a code was dropped; a replaced
  // text may thus read back shorter than it was given.
  EXPECT_EQ(reread->groups[0].blocks[1].text, "Grüße ");
  EXPECT_EQ(reread->groups[1].blocks[1], (ContentBlock{"p:3/t:6", "BAD", "body", true}));

  // Placed behind the checks made within the process, so those have already run before outside
  // programs are needed.
  pdf_fixture::require_programs({"qpdf", "pdftotext"});
  base::TempHome home;
  const auto file = home.root() / "neu.pdf";
  pdf_fixture::write_file(file, written->bytes);
  // run() hands back the printed text, so the exit status is echoed into it and the error output
  // merged; both can then be searched in one string.
  const std::string check = pdf_fixture::run("qpdf --check " + pdf_fixture::quoted(file) + " 2>&1; echo rc=$?");
  EXPECT_NE(check.find("No syntax or stream encoding errors found"), std::string::npos) << check;
  EXPECT_NE(check.find("rc=0"), std::string::npos) << check;
  EXPECT_NE(pdf_fixture::pdftotext(file).find("Guten Tag"), std::string::npos);
}

TEST_F(PdfText, PageZeroIsTheFirstAndSeveralStreamsBecomeOne) {
  const std::string pdf = pdf_fixture::build({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 6 0 R >> >> "
      "/Contents [4 0 R 5 0 R] >>",
      pdf_fixture::stream("/Filter /FlateDecode", pdf_fixture::deflate("BT /F1 12 Tf 72 700 Td")),
      pdf_fixture::stream("", "(Teil) Tj ET"),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding << /Differences [65 /Adieresis] >> >>",
  });
  // Page 0 is another name for the first page, and the report repeats the number as given.
  // Operations are counted through the streams as if they were one: BT, Tf and Td in the first
  // stream are 0 to 2, so the Tj in the second is number 3.
  const std::vector<ContentBlockEdit> edits = {{"p:0/t:3", "Ärger"}};
  auto written = apply_document_content(DocumentKind::pdf, pdf, edits, {}, {});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->applied, (std::vector<std::string>{"Seite 0: Text ersetzt"}));
  auto loaded = office_formats::load_pdf(written->bytes);
  ASSERT_TRUE(loaded);
  QPDFObjectHandle first = (*loaded)->qpdf.getAllPages()[0];
  QPDFObjectHandle contents = first.getKey("/Contents");
  // The page had an array of two streams. After the edit it must point to a single one, with the
  // parts joined by a line break so that "Td" and the string stay apart.
  ASSERT_TRUE(contents.isStream()) << contents.unparse();
  EXPECT_EQ(contents.getDict().getKey("/Filter").unparse(), "/FlateDecode") << "stored compressed";
  // "Ä" is code 65 by the Differences, the rest Standard encoding.
  EXPECT_EQ(page_contents(written->bytes)[0], "BT /F1 12 Tf 72 700 Td\n(Arger) Tj ET\n");
  auto reread = read_document_content(DocumentKind::pdf, written->bytes);
  ASSERT_TRUE(reread) << reread.error();
  // The stored byte is an ordinary "A"; it reads as "Ä" again only because the font's Differences
  // are applied in both directions.
  EXPECT_EQ(reread->groups[0].blocks[0].text, "Ärger");
}

// Reading and writing count operations alike, also around an inline image (BI, ID and EI are three).
TEST_F(PdfText, OperationsAfterAnInlineImageKeepTheirNumbers) {
  // The image is two grey pixels of one byte each, and the second byte is a closing parenthesis.
  // Read as page content it would be an unmatched string end, so the data must be skipped as a
  // unit. BI, ID, EI, BT and Tf are operations 0 to 4, which makes the Tj number 5.
  const std::string pdf = pdf_fixture::one_page(
      "BI /W 2 /H 1 /BPC 8 /CS /G ID \x01) EI BT /F1 12 Tf (Danach) Tj ET",
      "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >> >> >>");
  auto content = read_document_content(DocumentKind::pdf, pdf);
  ASSERT_TRUE(content) << content.error();
  ASSERT_EQ(content->groups.size(), 1u);
  EXPECT_EQ(content->groups[0].blocks[0].id, "p:1/t:5");
  const std::vector<ContentBlockEdit> edits = {{"p:1/t:5", "Neu"}};
  auto written = apply_document_content(DocumentKind::pdf, pdf, edits, {}, {});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(page_contents(written->bytes)[0], "BI /W 2 /H 1 /BPC 8 /CS /G ID \x01) EI BT /F1 12 Tf (Neu) Tj ET");
}

// Two pages that draw one stream: an edit of the first leaves the second as it was.
TEST_F(PdfText, AStreamOfSeveralPagesIsNotChangedForThemAll) {
  // The same page object is entered twice and both copies refer to content stream 5. An edit
  // therefore has to give the first page a stream of its own; writing into the shared one would
  // change both entries of the final comparison.
  const std::string page =
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 6 0 R >> >> "
      "/Contents 5 0 R >>";
  const std::string pdf = pdf_fixture::build({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
      page,
      page,
      pdf_fixture::stream("", "BT /F1 12 Tf 72 700 Td (Gleich) Tj ET"),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
  });
  const std::vector<ContentBlockEdit> edits = {{"p:1/t:3", "Anders"}};
  auto written = apply_document_content(DocumentKind::pdf, pdf, edits, {}, {});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(page_contents(written->bytes), (std::vector<std::string>{"BT /F1 12 Tf 72 700 Td (Anders) Tj ET",
                                                                     "BT /F1 12 Tf 72 700 Td (Gleich) Tj ET"}));
}

TEST_F(PdfText, EditsThatCannotBeWrittenAreRefused) {
  const std::string pdf = text_pdf();
  // Answers an id that is well formed but finds no text operation in its place, as after the file
  // changed since it was read.
  const std::string gone =
      "Mindestens eine geänderte Textstelle war nicht mehr an ihrem Platz. Bitte das PDF neu laden.";
  const std::string font = "Diese Textstelle nutzt eine Schrift, die sich nicht zurückschreiben lässt.";
  // 4294967296 is 2^32; cut to 32 bits it would become 0 and so name the first page, which is why
  // it is refused as unknown. Operation 1 is a Tf and shows no text. A repeated id fails as well,
  // since a place can be replaced only once per call. The TJ holds its strings in an array and
  // offers none to replace, while operation 8 of page 1 and operation 0 of page 3 lack a usable
  // font.
  const std::pair<std::vector<ContentBlockEdit>, std::string> cases[] = {
      {{{"p:9/t:3", "x"}}, "Seite 9 gibt es in diesem PDF nicht."},
      {{{"p:1-t:3", "x"}}, "Unbekannte Textstelle 'p:1-t:3'."},
      {{{"p:x/t:3", "x"}}, "Unbekannte Textstelle 'p:x/t:3'."},
      {{{"q:1/t:3", "x"}}, "Unbekannte Textstelle 'q:1/t:3'."},
      {{{"p:4294967296/t:3", "x"}}, "Unbekannte Textstelle 'p:4294967296/t:3'."},
      {{{"p:1/x:3", "x"}}, "Unbekannte Textstelle 'x:3'."},
      {{{"p:3/t:4", "x"}}, "Diese Textstelle enthält keinen ersetzbaren Text mehr. Bitte neu laden."},
      {{{"p:1/t:1", "x"}}, gone},
      {{{"p:1/t:3", "x"}, {"p:1/t:3", "y"}}, gone},
      {{{"p:1/t:99", "x"}}, gone},
      {{{"p:1/t:8", "x"}}, font},
      {{{"p:3/t:0", "x"}}, font},
  };
  for (const auto& [edits, message] : cases) {
    auto outcome = apply_document_content(DocumentKind::pdf, pdf, edits, {}, {});
    ASSERT_FALSE(outcome) << edits[0].id;
    EXPECT_EQ(outcome.error(), message) << edits[0].id;
  }
  // Calling write_pdf with no edits is an error and does not return a copy of the input.
  auto empty = write_pdf(pdf, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Es gibt keine geänderten Textstellen zu speichern.");
  const std::vector<ContentBlockEdit> one = {{"p:1/t:3", "x"}};
  // A valid header is not enough: the document structure behind it is missing, so loading fails.
  auto broken = apply_document_content(DocumentKind::pdf, "%PDF-1.4 kaputt", one, {}, {});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Kein gültiges PDF: ")) << broken.error();
}

TEST_F(PdfText, AFlateBombPageListsNothingAndCannotBeEdited) {
  // 300 MiB of zeros shrink to a small stream but unpack to far more than the 64 MiB allowed for a
  // page, so the limit has to act while inflating and not on the stored size.
  const std::string bomb = office_formats::testing::deflated_zeros(std::size_t{300} << 20, 15);
  const std::string pdf = pdf_fixture::build({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 7 0 R >> >> /Contents 5 0 R >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 7 0 R >> >> /Contents 6 0 R >>",
      pdf_fixture::stream("/Filter /FlateDecode", bomb),
      pdf_fixture::stream("", "BT /F1 12 Tf 72 700 Td (Zweite Seite) Tj ET"),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
  });
  // Reading passes over the oversized page and still delivers the other one, which keeps its own
  // number 2 instead of moving up.
  auto content = read_document_content(DocumentKind::pdf, pdf);
  ASSERT_TRUE(content) << content.error();
  ASSERT_EQ(content->groups.size(), 1u);
  EXPECT_EQ(content->groups[0].label, "Seite 2");
  const std::vector<ContentBlockEdit> edits = {{"p:1/t:3", "x"}};
  // Writing is stricter than reading: an edit aimed at the oversized page fails as a whole and
  // names the page and the limit.
  auto outcome = apply_document_content(DocumentKind::pdf, pdf, edits, {}, {});
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(
      outcome.error().starts_with("Seite 1 konnte nicht gelesen werden: der entpackte Inhalt ist größer als 64 MiB"))
      << outcome.error();
  // The next call is answered as ever.
  const std::vector<ContentBlockEdit> second = {{"p:2/t:3", "Neu"}};
  auto next = apply_document_content(DocumentKind::pdf, pdf, second, {}, {});
  ASSERT_TRUE(next) << next.error();
}

TEST(PdfSegments, FiveThousandBlocksAreShown) {
  std::string content = "BT /F1 12 Tf";
  // One string more than the number of blocks shown. BT and Tf are operations 0 and 1, so string i
  // is operation i + 2; the last one shown, i = 4999, is therefore "p:1/t:5001".
  for (int i = 0; i < 5001; ++i) content += " (x" + std::to_string(i) + ") Tj";
  content += " ET";
  auto read = read_pdf(pdf_fixture::one_page(
      content,
      "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >> >> >>"));
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->groups.size(), 1u);
  EXPECT_EQ(read->groups[0].blocks.size(), 5000u);
  EXPECT_EQ(read->groups[0].blocks.back().id, "p:1/t:5001");
  // The flag is what tells a caller that more text exists than the blocks listed.
  EXPECT_TRUE(read->truncated);
}

TEST(PdfSegments, OperandTextFoldsStringsAndArrays) {
  office_formats::FontSpec spec;
  spec.base_encoding = office_formats::BaseEncoding::WinAnsi;
  const office_formats::FontMap font = office_formats::FontMap::build(spec);
  // Starts non-empty to show that the function appends to the text it is given.
  std::string text = "vor ";
  // Strings are taken in order, also from the nested array, while the number and the name add
  // nothing: "Hal", "l" and "oä" make "Halloä". \344 is an octal escape of the PDF string, byte
  // E4, which is "ä" in WinAnsi. The doubled backslash leaves it for the PDF parser to resolve.
  QPDFObjectHandle array = QPDFObjectHandle::parse("[(Hal) -20 [(l)] (o\\344) /N 5]");
  collect_operand_text(text, font, array);
  collect_operand_text(text, font, QPDFObjectHandle::newInteger(4));
  EXPECT_EQ(text, "vor Halloä");
  const std::vector<QPDFObjectHandle> operands = {QPDFObjectHandle::newString("a"), array,
                                                  QPDFObjectHandle::newString("b")};
  // Only strings that are operands themselves are reported, by index. The array at index 1 is left
  // out although it contains strings, which fits the TJ block being listed as not editable.
  EXPECT_EQ(string_operands(operands), (std::vector<std::size_t>{0, 2}));
}

// ---- form fields ----

// person.name (text with an appearance) and person.age (label "Alter"); "agree", a check box
// whose two widgets hold the states /Off and /Ja (in that order in the file); "news", a check box
// with its own /Yes and /Off; "color", a radio group whose widgets show /A and /B; a choice; a
// signature without value. The form dictionary is object 2 (indirect).
std::string form_pdf(std::string_view signature_value = "") {
  // Object 18 is an empty appearance stream shared by the widgets, since only the state names
  // matter here. Object 17 is a signature dictionary that nothing refers to unless signature_value
  // is "/V 17 0 R". The flag value 32768 is bit 16, which marks a button field as a radio group.
  return pdf_fixture::build({
      "<< /Type /Catalog /Pages 3 0 R /AcroForm 2 0 R >>",
      "<< /Fields [5 0 R 8 0 R 11 0 R 12 0 R 15 0 R 16 0 R] >>",
      "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 3 0 R /MediaBox [0 0 612 792] >>",
      "<< /T (person) /Kids [6 0 R 7 0 R] >>",
      "<< /FT /Tx /T (name) /Parent 5 0 R /V (alt) /AP << /N 18 0 R >> >>",
      "<< /FT /Tx /T (age) /TU (Alter) /Parent 5 0 R >>",
      "<< /FT /Btn /T (agree) /V /Off /Kids [9 0 R 10 0 R] >>",
      "<< /Type /Annot /Subtype /Widget /Parent 8 0 R /AS /Off /AP << /N << /Off 18 0 R /Ja 18 0 R >> >> >>",
      "<< /Type /Annot /Subtype /Widget /Parent 8 0 R /AS /Off /AP << /N << /Off 18 0 R /Ja 18 0 R >> >> >>",
      "<< /FT /Btn /T (news) /AS /Off /AP << /N << /Yes 18 0 R /Off 18 0 R >> >> >>",
      "<< /FT /Btn /Ff 32768 /T (color) /Kids [13 0 R 14 0 R] >>",
      "<< /Type /Annot /Subtype /Widget /Parent 12 0 R /AP << /N << /A 18 0 R /Off 18 0 R >> >> >>",
      "<< /Type /Annot /Subtype /Widget /Parent 12 0 R /AP << /N << /B 18 0 R /Off 18 0 R >> >> >>",
      "<< /FT /Ch /T (choice) /Opt [(A) [(b) (Bee)] 5] >>",
      "<< /FT /Sig /T (sig) " + std::string(signature_value) + " >>",
      "<< /Type /Sig /Contents <00> >>",
      pdf_fixture::stream("/Type /XObject /Subtype /Form /BBox [0 0 10 10]", ""),
  });
}

// The objects of `qpdf --json` ("5 0 R" → its value); the writer numbers objects anew.
nlohmann::json qpdf_objects(const std::string& pdf) {
  base::TempHome home;
  const auto file = home.root() / "form.pdf";
  pdf_fixture::write_file(file, pdf);
  // Parsing with exceptions switched off gives a discarded value on bad input, which is not an
  // object and leads to the empty result below; the caller asserts that the result is not empty.
  // Error output is dropped so that warnings cannot mix with the JSON.
  const nlohmann::json json = nlohmann::json::parse(
      pdf_fixture::run("qpdf --json --json-key=qpdf " + pdf_fixture::quoted(file) + " 2>/dev/null"), nullptr, false);
  nlohmann::json out = nlohmann::json::object();
  if (!json.is_object() || !json.contains("qpdf")) return out;
  // The second element of "qpdf" maps keys such as "obj:5 0 R" to objects; cutting the first four
  // characters leaves the reference as other objects write it. Streams have no "value" entry and
  // become null.
  for (const auto& [key, value] : json["qpdf"][1].items()) {
    if (key.starts_with("obj:")) out[key.substr(4)] = value.value("value", nlohmann::json());
  }
  return out;
}

// The field object whose partial name is `t`, and the objects of its kids.
const nlohmann::json& field_object(const nlohmann::json& objects, std::string_view t) {
  // The function returns a reference, so a miss needs an object that outlives the call. On a hit
  // the reference points into the objects passed in, which must be kept alive by the caller.
  static const nlohmann::json none = nlohmann::json::object();
  for (const auto& [key, value] : objects.items()) {
    // qpdf marks text strings with "u:", so the name to compare is "u:name" and not "name".
    // Matching goes by the partial name, because the numbers of the input no longer hold after
    // writing.
    if (value.is_object() && value.value("/T", "") == "u:" + std::string(t)) return value;
  }
  return none;
}
std::vector<nlohmann::json> kid_objects(const nlohmann::json& objects, const nlohmann::json& field) {
  std::vector<nlohmann::json> out;
  // A kid is stored as a reference like "9 0 R", which is also its key in the object map. The
  // order of /Kids is kept, so index 0 is the first widget.
  for (const auto& kid : field.value("/Kids", nlohmann::json::array()))
    out.push_back(objects.value(kid.get<std::string>(), nlohmann::json::object()));
  return out;
}

class PdfForm : public extraction::testing::RealHelperTest {};

TEST_F(PdfForm, FieldsAreListedWithWidgetStatesInFileOrder) {
  auto content = read_document_content(DocumentKind::pdf, form_pdf());
  ASSERT_TRUE(content) << content.error();
  // "person" is only a prefix for its two children and gets no entry. Widgets without a name of
  // their own belong to their parent, whose options are gathered from them in file order with
  // repeats dropped: the two "color" widgets give A, Off and B. "news" has no value, so its value
  // is empty although its appearance state is Off. Of the choice's options the pair gives its
  // second text, "Bee", and the number is left out.
  const std::vector<ContentField> expected = {
      {"f:0", "person.name", std::nullopt, "text", "alt", {}, true},
      {"f:1", "person.age", "Alter", "text", "", {}, true},
      {"f:2", "agree", std::nullopt, "checkbox", "Off", {"Off", "Ja"}, true},
      {"f:3", "news", std::nullopt, "checkbox", "", {"Yes", "Off"}, true},
      {"f:4", "color", std::nullopt, "checkbox", "", {"A", "Off", "B"}, true},
      {"f:5", "choice", std::nullopt, "choice", "", {"A", "Bee"}, true},
      {"f:6", "sig", std::nullopt, "signature", "", {}, false},
  };
  EXPECT_EQ(content->fields, expected);
  EXPECT_EQ(content->note,
            "Dieses PDF ist ein ausfüllbares Formular. Die Felder lassen sich gefahrlos ausfüllen, jedes bringt seine "
            "eigene Darstellung mit.");
  // The page has no contents at all, so the fields alone make this document editable.
  EXPECT_TRUE(content->editable);
  EXPECT_TRUE(content->groups.empty());
}

TEST_F(PdfForm, FillByNameAndLabelSetsValuesStatesAndNeedAppearances) {
  pdf_fixture::require_programs({"qpdf"});
  // A field is found by its full name or by its label: "Alter" is person.age, and the report uses
  // the full name. Words for check boxes are trimmed, compared without case and turned into the
  // state the file uses, so " JA " becomes "Ja" and "an" becomes "Yes".
  const std::vector<DocumentFieldEdit> edits = {
      {"person.name", "Müller"}, {"Alter", "42"}, {"agree", " JA "}, {"news", "an"}, {"color", "B"}, {"choice", "Bee"}};
  auto filled = fill_pdf_form(form_pdf(), edits);
  ASSERT_TRUE(filled) << filled.error();
  EXPECT_EQ(filled->applied, (std::vector<std::string>{"Feld 'person.name' ausgefüllt", "Feld 'person.age' ausgefüllt",
                                                       "Feld 'agree' ausgefüllt", "Feld 'news' ausgefüllt",
                                                       "Feld 'color' ausgefüllt", "Feld 'choice' ausgefüllt"}));
  EXPECT_EQ(filled->changes, 6u);
  const nlohmann::json objects = qpdf_objects(filled->bytes);
  ASSERT_FALSE(objects.empty());
  // The form dictionary is recognised by its /Fields entry, as its number may have changed.
  // NeedAppearances asks the viewer to draw the fields anew, which matters once the old appearance
  // of a text field has been removed.
  bool need_appearances = false;
  for (const auto& [key, value] : objects.items()) {
    if (value.is_object() && value.contains("/Fields")) need_appearances = value.value("/NeedAppearances", false);
  }
  EXPECT_TRUE(need_appearances);
  const nlohmann::json& name = field_object(objects, "name");
  EXPECT_EQ(name["/V"], "u:Müller");
  EXPECT_FALSE(name.contains("/AP")) << "a filled text field drops its old appearance";
  EXPECT_EQ(field_object(objects, "age")["/V"], "u:42");
  // The value belongs to the parent field and the visible state to each widget; the widgets must
  // agree with the value, or the box would look unticked while its value says otherwise.
  const nlohmann::json& agree = field_object(objects, "agree");
  EXPECT_EQ(agree["/V"], "/Ja");
  EXPECT_FALSE(agree.contains("/AS")) << "the state is shown by the widgets";
  const std::vector<nlohmann::json> agree_widgets = kid_objects(objects, agree);
  ASSERT_EQ(agree_widgets.size(), 2u);
  EXPECT_EQ(agree_widgets[0].value("/AS", ""), "/Ja");
  EXPECT_EQ(agree_widgets[1].value("/AS", ""), "/Ja");
  EXPECT_EQ(field_object(objects, "news")["/V"], "/Yes");
  EXPECT_EQ(field_object(objects, "news").value("/AS", ""), "/Yes");
  // A radio group takes one value, and each widget shows it only if it has an appearance of that
  // name. "B" thus switches the second widget on and sets the first to Off.
  const nlohmann::json& color = field_object(objects, "color");
  EXPECT_EQ(color["/V"], "/B");
  const std::vector<nlohmann::json> color_widgets = kid_objects(objects, color);
  ASSERT_EQ(color_widgets.size(), 2u);
  EXPECT_EQ(color_widgets[0].value("/AS", ""), "/Off") << "a widget without the chosen state shows Off";
  EXPECT_EQ(color_widgets[1].value("/AS", ""), "/B");
  EXPECT_EQ(field_object(objects, "choice")["/V"], "u:Bee");

  auto reread = read_document_content(DocumentKind::pdf, filled->bytes);
  ASSERT_TRUE(reread) << reread.error();
  EXPECT_EQ(reread->fields[0].value, "Müller");
  EXPECT_EQ(reread->fields[2].value, "Ja");
}

TEST_F(PdfForm, FillsThatCannotBeMadeAreRefused) {
  const std::string pdf = form_pdf();
  // One field that cannot be filled refuses the whole call, even after a valid one, and the
  // message lists the names or values that are possible. Options of a choice are compared with
  // case, so "bee" is not "Bee", unlike the words for check boxes.
  const std::pair<std::vector<DocumentFieldEdit>, std::string> by_name[] = {
      {{}, "fields darf nicht leer sein (mindestens ein Feld)."},
      {{{"agree", "vielleicht"}}, "'vielleicht' ist für das Feld 'agree' kein erlaubter Wert. Möglich: Off, Ja."},
      {{{"person.name", "a"}, {"Vorname", "b"}},
       "Das Formular hat kein Feld 'Vorname'. Vorhanden: person.name, person.age, agree, news, color, choice, sig."},
      {{{"sig", "x"}}, "Das Feld 'sig' lässt sich nicht ausfüllen (signature)."},
      {{{"choice", "bee"}}, "'bee' ist für das Feld 'choice' kein erlaubter Wert. Möglich: A, Bee."},
  };
  for (const auto& [edits, message] : by_name) {
    auto outcome = fill_pdf_form(pdf, edits);
    ASSERT_FALSE(outcome) << message;
    EXPECT_EQ(outcome.error(), message);
  }
  // Edits by id take a state only as the file spells it: "yes" is refused here, although filling
  // by name turns such words into a state. "f:7" lies one past the last field and is taken as a
  // sign of a changed form, whereas "g:1" is not a field id at all.
  const std::pair<std::vector<ContentFieldEdit>, std::string> by_id[] = {
      {{{"f:2", "yes"}}, "'yes' ist für das Feld 'agree' kein erlaubter Wert. Möglich: Off, Ja."},
      {{{"f:7", "x"}}, "Das Formular hat sich geändert, seit es geöffnet wurde. Bitte neu laden."},
      {{{"g:1", "x"}}, "Unbekannte Textstelle 'g:1'."},
  };
  for (const auto& [edits, message] : by_id) {
    auto outcome = apply_document_content(DocumentKind::pdf, pdf, {}, {}, edits);
    ASSERT_FALSE(outcome) << message;
    EXPECT_EQ(outcome.error(), message);
  }
  // The box is already Off; setting the same value again still counts as a fill and is reported.
  const std::vector<ContentFieldEdit> off = {{"f:2", "Off"}};
  auto written = apply_document_content(DocumentKind::pdf, pdf, {}, {}, off);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->applied, (std::vector<std::string>{"Feld 'agree' ausgefüllt"}));

  // A form dictionary alone does not make a form: this one has no /Fields and is answered like a
  // PDF without any form.
  const std::string no_form = pdf_fixture::build(
      {"<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fill 1 >> >>", "<< /Type /Pages /Kids [] /Count 0 >>"});
  const std::vector<DocumentFieldEdit> any = {{"a", "b"}};
  auto none = fill_pdf_form(no_form, any);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "Dieses PDF hat keine ausfüllbaren Formularfelder. Text an Ort und Stelle ersetzt du mit edits, ein ganz "
            "neues PDF schreibst du mit createDocument.");
}

TEST_F(PdfForm, ASignedPdfRefusesFillsAndTextEdits) {
  // Gives the signature field a value, the signature dictionary in object 17. It is this value,
  // and not the presence of the field, that blocks changes by name, by id and to page text.
  const std::string signed_form = form_pdf("/V 17 0 R");
  const std::string refusal = "Das PDF ist digital signiert; eine Änderung würde die Signatur ungültig machen.";
  const std::vector<DocumentFieldEdit> fill = {{"person.name", "x"}};
  auto filled = fill_pdf_form(signed_form, fill);
  ASSERT_FALSE(filled);
  EXPECT_EQ(filled.error(), refusal);
  const std::vector<ContentFieldEdit> by_id = {{"f:0", "x"}};
  auto written = apply_document_content(DocumentKind::pdf, signed_form, {}, {}, by_id);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), refusal);
  // The two extra objects get the numbers 14 and 15, the signature field and its value. The edited
  // text is otherwise replaceable, so the refusal can only stem from the signature.
  const std::string signed_text =
      text_pdf(kPage3, "/AcroForm << /Fields [14 0 R] >>", {"<< /FT /Sig /T (sig) /V 15 0 R >>", "<< /Type /Sig >>"});
  const std::vector<ContentBlockEdit> text = {{"p:1/t:3", "x"}};
  auto replaced = apply_document_content(DocumentKind::pdf, signed_text, text, {}, {});
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), refusal);
  // Without a value the signature field is only a place to sign.
  auto unsigned_fill = fill_pdf_form(form_pdf(), fill);
  EXPECT_TRUE(unsigned_fill) << unsigned_fill.error();
}

TEST(PdfFormValues, CheckBoxWordsAndContentFields) {
  // "Ja" is the one state besides Off and so what an affirmative word has to become. The next
  // field offers nothing but Off, and there such a word falls back to "Yes".
  const office_formats::PdfField box{"agree", "checkbox", "", {"Off", "Ja"}, std::nullopt, 8, 0};
  const office_formats::PdfField bare{"b", "checkbox", "", {"Off"}, std::nullopt, 9, 0};
  const office_formats::PdfField text{"t", "text", "", {}, std::nullopt, 9, 0};
  // Words are trimmed and compared without case, and an empty value means Off. A word that is not
  // known comes back unchanged, blanks included, so a later refusal can quote what was entered.
  // Text fields are left alone: " ja " stays as it is.
  const std::tuple<const office_formats::PdfField*, std::string_view, std::string_view> cases[] = {
      {&box, "ja", "Ja"},     {&box, " YES ", "Ja"},
      {&box, "an", "Ja"},     {&box, "On", "Ja"},
      {&box, "x", "Ja"},      {&box, "1", "Ja"},
      {&box, "true", "Ja"},   {&box, "", "Off"},
      {&box, " nein", "Off"}, {&box, "aus", "Off"},
      {&box, "0", "Off"},     {&box, "no", "Off"},
      {&box, "false", "Off"}, {&box, " vielleicht ", " vielleicht "},
      {&bare, "ja", "Yes"},   {&text, " ja ", " ja "},
  };
  for (const auto& [field, value, expected] : cases) {
    EXPECT_EQ(normalize_field_value(*field, value), expected) << field->name << " '" << value << "'";
  }
  // Ids follow the position in the list. Signatures and push buttons keep their place in that
  // numbering although they cannot be edited; leaving them out would shift the ids of the fields
  // behind them.
  const std::vector<ContentField> content =
      content_fields({box, {"s", "signature", "", {}, std::nullopt, 1, 0}, {"p", "button", "", {}, "P", 2, 0}});
  EXPECT_EQ(content[0].id, "f:0");
  EXPECT_TRUE(content[0].editable);
  EXPECT_FALSE(content[1].editable);
  EXPECT_FALSE(content[2].editable);
  EXPECT_EQ(content[2].label, "P");
}

}  // namespace
}  // namespace documents
