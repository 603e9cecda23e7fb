/*
 * Checks text recognition against the tesseract program on a page made during the test, then on a
 * blank page and on bytes that are no image. Ghostscript turns PostScript into a JPEG, img2pdf
 * wraps that JPEG in a PDF, and the PDF goes through image extraction and recognition; the words
 * must equal those tesseract reads from the same JPEG. The steps depend on their order, since each
 * program reads a file that an earlier one left in the test's temporary folder.
 */
#include "extraction/internal/ocr.h"

#include <gtest/gtest.h>

#include <string>

#include "base/temp_home.h"
#include "support/extraction/pdf_fixture.h"
#include "extraction/internal/pdf_images.h"

namespace extraction {
namespace {

// A page of text rendered by gs as a 150 dpi greyscale JPEG: what a scanner gives.
std::string scan_jpeg(const std::filesystem::path& folder, std::string_view name, std::string_view first_line) {
  // first_line goes unescaped into a PostScript string, so it must not hold a backslash or an
  // unbalanced parenthesis.
  const std::string ps = "%!PS\n/Times-Roman findfont 28 scalefont setfont\n72 700 moveto (" + std::string(first_line) +
                         ") show\n72 650 moveto (Bitte begleichen Sie den Betrag bis Freitag) show\n"
                         "72 600 moveto (Thank you for your order) show\nshowpage\n";
  const auto ps_path = folder / (std::string(name) + ".ps");
  const auto jpeg = folder / (std::string(name) + ".jpg");
  pdf_fixture::write_file(ps_path, ps);
  pdf_fixture::run("gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=jpeggray -r150 -sOutputFile=" + pdf_fixture::quoted(jpeg) +
                   " " + pdf_fixture::quoted(ps_path) + " 2>&1");
  return pdf_fixture::read_file(jpeg);
}

TEST(Ocr, ImgToPdfScanGivesTheWordsOfTheTesseractProgram) {
  pdf_fixture::require_programs({"gs", "img2pdf", "tesseract"});
  base::TempDir dir;
  const std::string jpeg = scan_jpeg(dir.path(), "scan", "Rechnung Nummer 4711");
  ASSERT_FALSE(jpeg.empty());
  pdf_fixture::run("img2pdf " + pdf_fixture::quoted(dir.path() / "scan.jpg") + " -o " +
                   pdf_fixture::quoted(dir.path() / "scan.pdf") + " 2>&1");
  const std::string pdf = pdf_fixture::read_file(dir.path() / "scan.pdf");
  ASSERT_FALSE(pdf.empty());

  const auto images = pdf_page_images(pdf, std::nullopt, office_formats::TextLimits{});
  ASSERT_TRUE(images.has_value()) << images.error();
  ASSERT_EQ(images->size(), 1u);
  EXPECT_EQ((*images)[0].bytes, jpeg) << "an A4 JPEG goes to recognition as stored";

  const auto outcome = recognise_pages(
      *images, [](const PageImage& image, std::chrono::milliseconds) { return extraction::ocr_image(image.bytes); });
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_FALSE(outcome->truncated);
  ASSERT_TRUE(outcome->text.starts_with("\n--- Seite 1 (OCR) ---\n")) << outcome->text;
  // stderr is dropped here, unlike in the other commands, because this output is compared word by
  // word and messages would count as words.
  const std::string oracle = pdf_fixture::run(
      "OMP_THREAD_LIMIT=1 tesseract " + pdf_fixture::quoted(dir.path() / "scan.jpg") + " - -l deu+eng 2>/dev/null");
  auto ours = pdf_fixture::words(outcome->text);
  // Split at white space, the heading is "---", "Seite", "1", "(OCR)", "---", so five words go.
  // The ASSERT on the heading above keeps begin() + 5 inside the vector.
  ours.erase(ours.begin(), ours.begin() + 5);  // the heading
  EXPECT_EQ(ours, pdf_fixture::words(oracle));
  EXPECT_NE(outcome->text.find("Rechnung Nummer 4711"), std::string::npos) << outcome->text;
}

TEST(Ocr, PictureWithoutTextGivesTheEmptyText) {
  pdf_fixture::require_programs({"gs"});
  base::TempDir dir;
  const auto ps = dir.path() / "blank.ps";
  const auto jpeg = dir.path() / "blank.jpg";
  pdf_fixture::write_file(ps, "%!PS\nshowpage\n");
  pdf_fixture::run("gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=jpeggray -r50 -sOutputFile=" + pdf_fixture::quoted(jpeg) +
                   " " + pdf_fixture::quoted(ps) + " 2>&1");
  const auto text = extraction::ocr_image(pdf_fixture::read_file(jpeg));
  ASSERT_TRUE(text.has_value()) << text.error();
  // A picture without text is a success with an empty string, distinct from the error that
  // unreadable bytes give below.
  EXPECT_EQ(*text, "");
  const auto garbage = extraction::ocr_image("kein Bild");
  ASSERT_FALSE(garbage.has_value());
  EXPECT_TRUE(garbage.error().starts_with("Texterkennung fehlgeschlagen: ")) << garbage.error();
}

}  // namespace
}  // namespace extraction
