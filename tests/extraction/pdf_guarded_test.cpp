// The PDF entry points through the real helper program: texts, page ranges and the path's own
// messages come back unchanged, and recognition runs page by page in helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/temp_home.h"
#include "extraction/extractors.h"
#include "extraction/guard.h"
#include "support/extraction/real_helper_test.h"
#include "support/extraction/pdf_fixture.h"
#include "extraction/internal/pdf_images.h"

namespace extraction {
namespace {

using PdfGuarded = testing::RealHelperTest;

// A PDF of two pages, a word on each, and one form field. References such as "5 0 R" count the
// strings in this list from 1, so a new object belongs at the end, or the references must be
// renumbered. The font sits on the page tree node and is inherited by both pages.
std::string two_pages() {
  return pdf_fixture::build({"<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [7 0 R] >> >>",
                             "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /Resources << /Font << /F1 6 0 R >> >> >>",
                             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 0 R >>",
                             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 8 0 R >>",
                             pdf_fixture::stream("", "BT /F1 12 Tf 72 700 Td (Erste) Tj ET"),
                             "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                             "<< /FT /Tx /T (Name) /V (Eva) >>",
                             pdf_fixture::stream("", "BT /F1 12 Tf 72 700 Td (Zweite) Tj ET")});
}

TEST_F(PdfGuarded, TextRangesFormsAndMessages) {
  const std::string pdf = two_pages();
  EXPECT_EQ(extract_pdf(pdf, std::nullopt).value(), "Erste\nZweite");
  // Ranges count from 1 and include both ends. An end past the last page is clamped, so 2 to 9
  // gives page 2 alone.
  EXPECT_EQ(extract_pdf(pdf, PageRange{2, 9}).value(), "Zweite");
  const auto broken = extract_pdf("kein PDF", std::nullopt);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().starts_with("PDF-Textextraktion fehlgeschlagen: ")) << broken.error();

  // The form block is appended to the text passed in, not to text read from the file: "Text"
  // appears nowhere in this PDF.
  EXPECT_EQ(with_form_fields(pdf, "Text"),
            "Text\n--- Formularfelder ---\nAusfüllen mit editDocument (kind: \"pdf\", fields: [{ name, value }]).\n"
            "Name [text]: Eva\n");
  // Form fields are an extra. When the PDF cannot be read, the caller's text comes back as it was,
  // without an error.
  EXPECT_EQ(with_form_fields("kein PDF", "bleibt"), "bleibt");

  // These pages hold text but no pictures, which is reported as an error with its own constant,
  // not as an empty result.
  const auto no_pictures = ocr_pdf(pdf, std::nullopt);
  ASSERT_FALSE(no_pictures.has_value());
  EXPECT_EQ(no_pictures.error(), kNoPageImages);
}

// Builds a PDF whose words exist only as pixels, so that they can come from nothing but
// recognition.
TEST_F(PdfGuarded, ScanIsRecognisedInAHelper) {
  pdf_fixture::require_programs({"gs", "img2pdf"});
  base::TempDir dir;
  const auto ps = dir.path() / "scan.ps";
  pdf_fixture::write_file(ps,
                          "%!PS\n/Times-Roman findfont 40 scalefont setfont\n72 700 moveto (Lieferschein) show\n"
                          "showpage\n72 700 moveto (Kontoauszug) show\nshowpage\n");
  // Writes one grey picture per page, with %d replaced by the page number, hence p1.jpg and
  // p2.jpg. At 100 dots per inch the 40 point type is about 56 pixels high.
  pdf_fixture::run("gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=jpeggray -r100 -sOutputFile=" +
                   pdf_fixture::quoted(dir.path() / "p%d.jpg") + " " + pdf_fixture::quoted(ps));
  pdf_fixture::run("img2pdf " + pdf_fixture::quoted(dir.path() / "p1.jpg") + " " +
                   pdf_fixture::quoted(dir.path() / "p2.jpg") + " -o " + pdf_fixture::quoted(dir.path() / "scan.pdf"));
  const std::string pdf = pdf_fixture::read_file(dir.path() / "scan.pdf");
  // Stops here if the tools produced nothing, so that their failure does not look like one of
  // recognition.
  ASSERT_FALSE(pdf.empty());
  const auto outcome = ocr_pdf(pdf, PageRange{2, 2});
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  // The heading keeps the page's number in the document although it is the only page read, and
  // "Lieferschein" from page 1 must not appear.
  EXPECT_EQ(outcome->text, "\n--- Seite 2 (OCR) ---\nKontoauszug\n\n");
  EXPECT_FALSE(outcome->truncated);
}

}  // namespace
}  // namespace extraction
