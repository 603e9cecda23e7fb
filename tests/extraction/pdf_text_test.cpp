/*
 * Compares the text taken from PDFs with known strings and, for some Ghostscript output, with the
 * words of pdftotext. Some PDFs are made by Ghostscript or LibreOffice in a temporary directory;
 * the others are written object by object, so that one font kind, text operator or odd structure
 * can be tried alone. Most checks go through pdf_text, which puts line feeds between lines and
 * pages; pdf_page_texts keeps a form feed between pages, and apply_page_range selects pages by
 * these form feeds. Unreadable input gives a message with a fixed start, while blank or unselected
 * pages are a success with empty text.
 */
#include "extraction/internal/pdf_text.h"

#include <gtest/gtest.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/temp_home.h"
#include "support/extraction/pdf_fixture.h"

namespace extraction {
namespace {

using pdf_fixture::words;

// Times-Roman re-encoded to ISO Latin-1, so the page shows umlauts through a Differences array.
constexpr std::string_view kLatinFont =
    "/Times-Roman findfont dup length dict begin {1 index /FID ne {def} {pop pop} ifelse} forall "
    "/Encoding ISOLatin1Encoding def currentdict end /Latin exch definefont pop\n";

TEST(PdfText, GsPagesGiveTheWordsOfPdftotext) {
  pdf_fixture::require_programs({"gs", "pdftotext"});
  base::TempDir dir;
  // The doubled backslashes carry the octal escapes through C++ to PostScript, where the
  // re-encoded font draws code 374 as ü, 337 as ß and 366 as ö.
  const std::string ps =
      pdf_fixture::text_pages({{"Rechnung Nummer 4711 vom 3. Mai", "Gr\\374\\337e aus K\\366ln und Stra\\337burg"},
                               {"Zweite Seite mit  zwei Leerzeichen", "(Klammern) und 50% Rabatt"},
                               {"Dritte Seite"}},
                              std::string(kLatinFont) + "/Latin findfont 12 scalefont setfont\n");
  const std::string pdf = pdf_fixture::gs_pdf(dir.path(), ps);
  ASSERT_FALSE(pdf.empty());

  const auto text = pdf_text(pdf, std::nullopt, office_formats::TextLimits{});
  ASSERT_TRUE(text.has_value()) << text.error();
  // pdf_page_texts separates pages by form feeds; pdf_text must not let them through.
  EXPECT_EQ(text->find('\f'), std::string::npos);
  // Compared by words, because the two programs may space and break lines differently. The line
  // breaks are checked on their own below.
  EXPECT_EQ(words(*text), words(pdf_fixture::pdftotext(dir.path() / "page.pdf")));
  EXPECT_NE(text->find("Grüße aus Köln und Straßburg"), std::string::npos) << *text;
  // Lines stay lines: one line feed between two lines and between two pages.
  EXPECT_NE(text->find("Mai\nGrüße"), std::string::npos) << *text;
  EXPECT_NE(text->find("Rabatt\nDritte Seite"), std::string::npos) << *text;
}

// The PDF with every font dictionary's Encoding and ToUnicode taken out, as TeX writes its fonts:
// what the codes mean is then only in the embedded program. Beside it the descriptors' program keys.
std::pair<std::string, std::string> without_font_encodings(const std::string& pdf) {
  QPDF qpdf;
  qpdf.setSuppressWarnings(true);
  // qpdf reads from the caller's memory without copying it, so pdf has to stay alive until the
  // writer is done. The name gs serves qpdf's messages.
  qpdf.processMemoryFile("gs", pdf.data(), pdf.size());
  std::string programs;
  for (QPDFObjectHandle page : qpdf.getAllPages()) {
    QPDFObjectHandle fonts = page.getKey("/Resources").getKey("/Font");
    for (const std::string& key : fonts.getKeys()) {
      // The handle refers to the document's own object, so removing keys here changes what the
      // writer puts out.
      QPDFObjectHandle font = fonts.getKey(key);
      font.removeKey("/Encoding");
      font.removeKey("/ToUnicode");
      for (const std::string& entry : font.getKey("/FontDescriptor").getKeys()) {
        // The prefix matches FontFile, FontFile2 and FontFile3. Keys are joined without a
        // separator, so a second font or page would give more than one key in the string; the test
        // below relies on having one font on one page.
        if (entry.starts_with("/FontFile")) programs += entry;
      }
    }
  }
  QPDFWriter writer(qpdf);
  // Memory output must be chosen before write, and the buffer can be fetched only after it.
  writer.setOutputMemory();
  writer.write();
  const std::shared_ptr<Buffer> out = writer.getBufferSharedPointer();
  // The bytes are copied into the string because the buffer is released with its shared pointer
  // when the function returns.
  return {std::string(reinterpret_cast<const char*>(out->getBuffer()), out->getSize()), programs};
}

TEST(PdfText, EmbeddedFontProgramsSayWhatTheirCodesMean) {
  pdf_fixture::require_programs({"gs", "pdftotext"});
  // A font re-encoded the way TeX's fonts are: ligatures, the en dash and ± at codes of their own.
  const std::string tex_font =
      "/Times-Roman findfont dup length dict begin {1 index /FID ne {def} {pop pop} ifelse} forall "
      "/Encoding 256 array 0 1 255 {1 index exch /.notdef put} for "
      "dup 32 StandardEncoding 32 95 getinterval putinterval "
      "dup 11 /ff put dup 12 /fi put dup 13 /fl put dup 14 /ffi put dup 15 /ffl put dup 123 /endash put "
      "dup 6 /plusminus put def currentdict end /TeXish exch definefont pop\n"
      "/TeXish findfont 12 scalefont setfont\n";
  // The escapes are octal, the font's codes decimal: 013 to 017 are the ligatures at 11 to 15, and
  // 006 is the ± at 6. PostScript reads at most three octal digits, so 1734 is code 173, decimal
  // 123 and thus the en dash, followed by the digit 4.
  const std::string ps = pdf_fixture::text_pages(
      {{"e\\016cient de\\014nition of the \\015ow", "o\\013 sta\\017e, pages 3\\1734, \\006 1"}}, tex_font);
  struct Case {
    std::string_view options;
    std::string_view program;
  };
  // gs embeds the font as a Type 1 program (FontFile) for PDF 1.1, as a CFF program (FontFile3) after.
  const Case cases[] = {{"-dCompatibilityLevel=1.1", "/FontFile"}, {"", "/FontFile3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    base::TempDir dir;
    const auto [pdf, programs] = without_font_encodings(pdf_fixture::gs_pdf(dir.path(), ps, c.options));
    // Makes sure the case holds the kind of font program it is meant to try; the text check alone
    // would pass with either kind.
    ASSERT_EQ(programs, c.program);
    // pdftotext is given the same stripped bytes, so both readers depend on the font program.
    pdf_fixture::write_file(dir.path() / "bare.pdf", pdf);
    const auto text = pdf_text(pdf, std::nullopt, office_formats::TextLimits{});
    ASSERT_TRUE(text.has_value()) << text.error();
    // A ligature glyph comes out as its separate letters: code 14 gives the three characters ffi.
    EXPECT_EQ(*text, "efficient definition of the flow\noff staffle, pages 3–4, ± 1");
    EXPECT_EQ(words(*text), words(pdf_fixture::pdftotext(dir.path() / "bare.pdf")));
  }
}

// A page drawing each line's runs where they begin, in a font whose two-byte codes are the
// characters' UTF-16 units (as producers map glyphs of right-to-left text).
std::string unicode_page(const std::vector<std::vector<std::pair<int, std::u16string>>>& lines) {
  std::string content;
  int y = 700;
  for (const auto& runs : lines) {
    for (const auto& [x, text] : runs) {
      // A run has its own BT and ET, so Td counts from the page's origin, and x and y are
      // positions on the page, not steps from the run before.
      content += "BT /F1 12 Tf " + std::to_string(x) + " " + std::to_string(y) + " Td <";
      for (const char16_t unit : text) {
        // Four digits and the closing zero.
        char hex[5];
        std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(unit));
        content += hex;
      }
      content += "> Tj ET\n";
    }
    y -= 20;
  }
  // Identity-H passes a code on as the glyph number, and this map says which characters it stands
  // for. Code FEFB gives two, lam and alef, from one glyph. A character outside the listed ranges
  // has no mapping, so new cases must stay within them.
  const std::string to_unicode =
      "begincmap 1 begincodespacerange <0000> <FFFF> endcodespacerange 3 beginbfrange <0020> <007E> <0020> "
      "<05D0> <05EA> <05D0> <0600> <06FF> <0600> endbfrange 1 beginbfchar <FEFB> <06440627> endbfchar endcmap";
  // With /DW 500 a glyph is 6 points wide at size 12, which decides the gaps between runs. In the
  // case drawn run by run below, 2.5 starts at 270 and ends at 288, and its right neighbour starts
  // at 300; the 12 points between them have to become a space.
  return pdf_fixture::one_page(
      content, "<< /Font << /F1 5 0 R >> >>",
      {"<< /Type /Font /Subtype /Type0 /BaseFont /Demo /Encoding /Identity-H /DescendantFonts [6 0 R] /ToUnicode 7 0 "
       "R >>",
       "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Demo /CIDSystemInfo << /Registry (Adobe) /Ordering "
       "(Identity) /Supplement 0 >> /DW 500 >>",
       pdf_fixture::stream("", to_unicode)});
}

TEST(PdfText, RightToLeftLinesComeInReadingOrder) {
  struct Case {
    std::vector<std::vector<std::pair<int, std::u16string>>> lines;  // each run as drawn: where, which glyphs
    std::string_view text;
  };
  // Glyphs are listed as seen from left to right, the text as it is read. Direction is settled
  // line by line: the last case has lines of both kinds on one page. A line that begins with Hello
  // stays left to right and just its Hebrew word is turned, while digits and Latin words keep
  // their own order inside a right-to-left line.
  const Case cases[] = {
      {{{{72, u"םלוע םולש"}}}, "שלום עולם"},
      {{{{72, u"ةليمج ةغل ةيبرعلا"}}}, "العربية لغة جميلة"},
      {{{{72, u"ر\uFEFBود"}}}, "دولار"},  // one glyph for lam and alef
      // A bracket's code stands for the character of the text, whichever way its glyph is turned.
      {{{{72, u")הקידב( השדח איה Linux לש 2.5 הסרג"}}}, "גרסה 2.5 של Linux היא חדשה (בדיקה)"},
      {{{{72, u"Hello םולש world 123"}}}, "Hello שלום world 123"},
      // Run by run from the right end, each run's glyphs left to right.
      {{{{300, u"הסרג"}, {270, u"2.5"}, {250, u"לש"}, {200, u"Linux"}}}, "גרסה 2.5 של Linux"},
      {{{{72, u"ומע 12 דומע"}}, {{72, u"left to right"}}, {{72, u")א( 1"}}}, "עמוד 12 עמו\nleft to right\n1 (א)"},
  };
  for (const Case& c : cases) {
    const auto text = pdf_text(unicode_page(c.lines), std::nullopt, office_formats::TextLimits{});
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, c.text);
  }
}

TEST(PdfText, RightToLeftParagraphsOfAWordProcessor) {
  pdf_fixture::require_programs({"soffice"});
  base::TempDir dir;
  // The strings are in reading order and serve twice, as the paragraph written and as the line
  // expected back. They go into the XML unescaped, so a new one must not contain an ampersand or a
  // less-than sign.
  const std::vector<std::pair<std::string_view, std::string_view>> paragraphs = {
      {"rl-tb", "שלום עולם"},
      {"rl-tb", "العربية لغة جميلة"},
      {"rl-tb", "السعر 25.50 دولار"},  // لا is one glyph
      {"rl-tb", "גרסה 2.5 של Linux היא חדשה (בדיקה)"},
      {"rl-tb", "Google היא חברה"},
      {"lr-tb", "Hello שלום world 123"},
  };
  std::string body;
  std::string expected;
  for (const auto& [mode, text] : paragraphs) {
    body += "<text:p text:style-name=\"" + std::string(mode) + "\">" + std::string(text) + "</text:p>";
    // The line feed goes between paragraphs, with none after the last, as pdf_text is expected to
    // return them.
    expected += (expected.empty() ? "" : "\n") + std::string(text);
  }
  std::string styles;
  // A style is named after its writing mode, so a paragraph's mode can be used directly as its
  // style name. The font is set a second time for complex scripts, because Hebrew and Arabic do
  // not use the ordinary font name.
  for (const char* mode : {"rl-tb", "lr-tb"}) {
    styles += std::string("<style:style style:name=\"") + mode +
              "\" style:family=\"paragraph\"><style:paragraph-properties style:writing-mode=\"" + mode +
              "\"/><style:text-properties style:font-name=\"DejaVu Sans\" "
              "style:font-name-complex=\"DejaVu Sans\"/></style:style>";
  }
  // A flat OpenDocument file is a single XML text, so no archive has to be built.
  pdf_fixture::write_file(
      dir.path() / "rtl.fodt",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document "
      "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
      "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" office:version=\"1.2\" "
      "office:mimetype=\"application/vnd.oasis.opendocument.text\"><office:font-face-decls><style:font-face "
      "style:name=\"DejaVu Sans\" svg:font-family=\"'DejaVu "
      "Sans'\"/></office:font-face-decls><office:automatic-styles>" +
          styles + "</office:automatic-styles><office:body><office:text>" + body +
          "</office:text></office:body></office:document>");
  // A profile inside the temporary directory keeps the run apart from the user's settings and from
  // an office program already open. The program's output is thrown away, so a failed conversion
  // shows up as the empty PDF below.
  pdf_fixture::run("cd " + pdf_fixture::quoted(dir.path()) + " && soffice -env:UserInstallation=file://" +
                   (dir.path() / "profile").string() + " --headless --convert-to pdf rtl.fodt >/dev/null 2>&1");
  const std::string pdf = pdf_fixture::read_file(dir.path() / "rtl.pdf");
  ASSERT_FALSE(pdf.empty()) << "soffice made no PDF";
  const auto text = pdf_text(pdf, std::nullopt, office_formats::TextLimits{});
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, expected);
}

TEST(PdfText, PageRangeSelectsThePagesInside) {
  pdf_fixture::require_programs({"gs"});
  base::TempDir dir;
  const std::string pdf =
      pdf_fixture::gs_pdf(dir.path(), pdf_fixture::text_pages({{"eins"}, {"zwei"}, {"drei"}, {"vier"}, {"fuenf"}}));
  struct Case {
    std::optional<PageRange> range;
    std::string expected;
  };
  // Pages count from 1 and both ends are included. A first page of 0 acts like 1, and a last page
  // past the end stops at the final page. A reversed range, or one wholly past the end, gives
  // empty text and no error, unlike pdf_page_images, which fails for pages past the end.
  const Case cases[] = {
      {std::nullopt, "eins\nzwei\ndrei\nvier\nfuenf"},
      {PageRange{0, 2}, "eins\nzwei"},
      {PageRange{1, 2}, "eins\nzwei"},
      {PageRange{3, 2}, ""},
      {PageRange{2, 1000}, "zwei\ndrei\nvier\nfuenf"},
      {PageRange{5, 5}, "fuenf"},
      {PageRange{6, 9}, ""},
  };
  for (const Case& c : cases) {
    const auto text = pdf_text(pdf, c.range, office_formats::TextLimits{});
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, c.expected) << (c.range ? c.range->first : 0) << "-" << (c.range ? c.range->last : 0);
  }
  // Here the form feeds stay: four for five pages, and none at the end.
  const auto joined = pdf_page_texts(pdf, std::nullopt, office_formats::TextLimits{});
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(*joined, "eins\fzwei\fdrei\fvier\ffuenf");
}

// Form feeds separate pieces, so the string with a, b and two form feeds has three: a, b and an
// empty one. Pages 2 to 3 are then b, a line feed and nothing, and a page past the last piece adds
// no text.
TEST(PdfText, PageRangeCountsThePieceAfterAFinalFormFeed) {
  EXPECT_EQ(apply_page_range("a\fb\f", PageRange{2, 3}), "b\n");
  EXPECT_EQ(apply_page_range("a\fb\f", std::nullopt), "a\nb\n");
  EXPECT_EQ(apply_page_range("", PageRange{1, 1}), "");
}

TEST(PdfText, EffectivelyEmptyIsWhiteSpaceOnly) {
  struct Case {
    std::string_view text;
    bool empty;
  };
  // A byte that is not valid UTF-8, such as FF, counts as content.
  const Case cases[] = {
      {"", true},
      {" \t\r\n\f\v", true},
      {"\xC2\xA0\xE2\x80\x83\xE3\x80\x80\xC2\x85", true},  // no-break, em and ideographic space, NEL
      {".", false},
      {"  \n  x  ", false},
      {"\xE2\x80\x8B", false},  // a zero-width space has no White_Space property
      {"\xFF", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_effectively_empty(c.text), c.empty) << c.text;
}

TEST(PdfText, UnreadableBytesAreAFailure) {
  const auto text = pdf_text("dies ist kein PDF", std::nullopt, office_formats::TextLimits{});
  ASSERT_FALSE(text.has_value());
  // The start of the message is fixed; the rest is left open here.
  EXPECT_TRUE(text.error().starts_with("PDF-Textextraktion fehlgeschlagen: ")) << text.error();
}

TEST(PdfText, FontsOfTheHandWrittenKinds) {
  // F1: Differences naming umlauts; F2: a ToUnicode CMap on one-byte codes; F3: Identity-H with
  // two-byte CIDs mapped by ToUnicode; F9 is not in the resources and shows nothing.
  const std::string to_unicode_simple =
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n1 begincodespacerange <00> <FF> "
      "endcodespacerange\n3 beginbfchar <01> <0048> <02> <0069> <03> <000C> endbfchar\nendcmap end end";
  const std::string to_unicode_cid =
      "begincmap 1 begincodespacerange <0000> <FFFF> endcodespacerange\n"
      "1 beginbfrange <0010> <0012> <00C4> endbfrange\n1 beginbfchar <0020> <20AC> endbfchar endcmap";
  // F2 shows codes 1, 3 and 2, and 3 maps to a form feed, which must vanish: left in, it would
  // count as a page break. In F3 the range turns 0010 to 0012 into ÄÅÆ, 12 points each, from 72 to
  // 108. Td counts from the line's start, so the euro sign lands at 84, and this step back still
  // makes a space. The space at the end of the first line is dropped.
  const std::string content =
      "BT /F1 12 Tf 72 700 Td (\\001\\002 ) Tj ET\n"
      "BT /F2 12 Tf 72 680 Td <010302> Tj ET\n"
      "BT /F3 12 Tf 72 660 Td <001000110012> Tj 12 0 Td <0020> Tj ET\n"
      "BT /F9 12 Tf 72 640 Td (unsichtbar) Tj ET\n";
  // The listed objects are numbered from 5 in their order: the fonts F1 to F3 are 5 to 7, the
  // first map 8, the descendant font 9 and the second map 10.
  const std::string pdf = pdf_fixture::one_page(
      content, "<< /Font << /F1 5 0 R /F2 6 0 R /F3 7 0 R >> >>",
      {"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding << /Type /Encoding /BaseEncoding "
       "/WinAnsiEncoding /Differences [1 /adieresis /odieresis] >> >>",
       "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode 8 0 R >>",
       "<< /Type /Font /Subtype /Type0 /BaseFont /Demo /Encoding /Identity-H /DescendantFonts [9 0 R] /ToUnicode 10 0 "
       "R >>",
       pdf_fixture::stream("", to_unicode_simple),
       "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Demo /CIDSystemInfo << /Registry (Adobe) /Ordering "
       "(Identity) /Supplement 0 >> /DW 1000 >>",
       pdf_fixture::stream("", to_unicode_cid)});
  const auto text = pdf_text(pdf, std::nullopt, office_formats::TextLimits{});
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, "äö\nHi\nÄÅÆ €");
}

// Line breaks follow the direction of writing, not the page's axes. The rotated cases turn the
// text by 90 degrees, so Td 100 0 goes up the page and stays on the line, while Td 0 -20 goes
// sideways and begins a new one. In the case with the quote operator no leading is set, so the
// break comes from the drop from 700 to 600.
TEST(PdfText, PositionsMakeSpacesAndLineBreaks) {
  struct Case {
    std::string_view content;
    std::string_view text;
  };
  // A gap becomes a space when it is wide against the font size. In the first row -20 moves 0.24
  // points at size 12 and joins, while -400 moves 4.8 and separates. Under the doubling cm, gross
  // is 29.34 units wide and dicht starts at 30, so the gap of 0.66 units joins although it is 1.32
  // on the page. Extra word spacing from Tw must not add a second space.
  const Case cases[] = {
      {"BT /F1 12 Tf 72 700 Td [(Hal) -20 (lo) -400 (Welt)] TJ ET", "Hallo Welt"},
      {"BT /F1 12 Tf 72 700 Td (eins) Tj 100 0 Td (zwei) Tj ET", "eins zwei"},
      {"BT /F1 12 Tf 72 700 Td (Wort) Tj (teil) Tj ET", "Wortteil"},
      {"BT /F1 12 Tf 14 TL 72 700 Td (oben) Tj T* (unten) Tj ET", "oben\nunten"},
      {"BT /F1 12 Tf 72 700 Td (Zeile) Tj ET BT /F1 12 Tf 72 600 Td (weiter) ' ET", "Zeile\nweiter"},
      {"BT /F1 12 Tf 0 1 -1 0 300 100 Tm (hoch) Tj 100 0 Td (kant) Tj ET", "hoch kant"},
      {"BT /F1 12 Tf 0 1 -1 0 300 100 Tm (hoch) Tj 0 -20 Td (kant) Tj ET", "hoch\nkant"},
      {"q 2 0 0 2 0 0 cm BT /F1 12 Tf 36 350 Td (gross) Tj 30 0 Td (dicht) Tj ET Q", "grossdicht"},
      {"BT /F1 12 Tf 72 700 Td 5 Tw (a b) Tj ET", "a b"},
  };
  for (const Case& c : cases) {
    // The font has no Widths, so the gaps can be judged only with the known metrics of the
    // standard Helvetica.
    const std::string pdf = pdf_fixture::one_page(c.content, "<< /Font << /F1 5 0 R >> >>",
                                                  {"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"});
    const auto text = pdf_text(pdf, std::nullopt, office_formats::TextLimits{});
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, c.text) << c.content;
  }
}

TEST(PdfText, StopsOneCharacterPastTheCap) {
  pdf_fixture::require_programs({"gs"});
  base::TempDir dir;
  const std::string pdf =
      pdf_fixture::gs_pdf(dir.path(), pdf_fixture::text_pages({{"abcdefghij klmnopqrst"}, {"uvwxyz"}}));
  office_formats::TextLimits limits;
  // Six characters come back for a cap of five. The one extra lets a caller tell text that was cut
  // from text that just fits.
  limits.max_chars = 5;
  const auto text = pdf_text(pdf, std::nullopt, limits);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, "abcdef");
}

TEST(PdfText, FlateBombIsBlankWithinTheBudget) {
  // 64 MiB of text operators in a stream of a few hundred KiB: past the part cap, so the page is
  // blank instead of two million characters read from a stream no one may inflate.
  std::string operators;
  while (operators.size() < (std::size_t{64} << 20)) operators += "BT /F1 12 Tf 72 700 Td (x) Tj ET\n";
  const std::string bomb = pdf_fixture::deflate(operators);
  const std::string pdf = pdf_fixture::build(
      {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
       "/Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
       pdf_fixture::stream("/Filter /FlateDecode", bomb), "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"});
  // The limits are derived from the size of the file, which is small because the stream is stored
  // deflated. Going past them costs the page its text but is still a success, so has_value must
  // hold.
  const auto text = pdf_text(pdf, std::nullopt, office_formats::TextLimits::for_file(pdf.size()));
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_TRUE(is_effectively_empty(*text)) << text->substr(0, 100);

  // The same content within the cap is read: the cap, not the filter, made it blank.
  const std::string small = pdf_fixture::deflate("BT /F1 12 Tf 72 700 Td (lesbar) Tj ET");
  const std::string ok = pdf_fixture::build(
      {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
       "/Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
       pdf_fixture::stream("/Filter /FlateDecode", small), "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"});
  // A failure would read as the word failed, so it cannot pass for the expected text.
  EXPECT_EQ(pdf_text(ok, std::nullopt, office_formats::TextLimits{}).value_or("failed"), "lesbar");
}

TEST(PdfText, PageTreeLoopAnswers) {
  // The page tree's node lists itself among its kids.
  const std::string pdf =
      pdf_fixture::build({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 2 0 R] /Count 2 >>",
                          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
                          "/Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
                          pdf_fixture::stream("", "BT /F1 12 Tf 72 700 Td (Schleife) Tj ET"),
                          "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"});
  const auto text = pdf_text(pdf, std::nullopt, office_formats::TextLimits{});
  // Either answer will do, the page's text or a proper failure. What matters is that the call
  // returns, since a walk that follows object 2 into itself would not end.
  if (text) {
    EXPECT_NE(text->find("Schleife"), std::string::npos) << *text;
  } else {
    EXPECT_TRUE(text.error().starts_with("PDF-Textextraktion fehlgeschlagen: ")) << text.error();
  }
}

TEST(PdfText, FormXObjectTextAndSelfDrawingForm) {
  // The form draws text and then itself: the text once, and the walk ends.
  const std::string pdf = pdf_fixture::build(
      {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /X1 5 0 R >> >> "
       "/Contents 4 0 R >>",
       pdf_fixture::stream("", "q 1 0 0 1 0 0 cm /X1 Do Q"),
       pdf_fixture::stream("/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /Font << /F1 6 0 R >> "
                           "/XObject << /X1 5 0 R >> >>",
                           "BT /F1 12 Tf 72 700 Td (Formular) Tj ET /X1 Do"),
       "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"});
  // The page names no font; the form's own resources supply F1 and also X1, which is object 5, the
  // form itself. Following that inner Do would repeat the word, so one copy shows that the form
  // was not entered again from within.
  const auto text = pdf_text(pdf, std::nullopt, office_formats::TextLimits{});
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, "Formular");
}

}  // namespace
}  // namespace extraction
