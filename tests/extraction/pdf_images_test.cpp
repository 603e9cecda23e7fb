/*
 * Builds small PDFs in memory, runs them through pdf_page_images and checks which picture stands
 * for a page, or that the failure carries the agreed message. The later steps are tried apart from
 * a PDF: framing pictures as bytes, scaling and flattening them, inflating samples, and joining
 * recognised text page by page. recognise_pages takes the recogniser as a function, so the tests
 * pass lambdas in place of an engine. The PDF builders number objects by position, so the order of
 * objects in a list is part of the test.
 */
#include "extraction/internal/pdf_images.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "extraction/image_codecs.h"
#include "extraction/internal/ocr.h"
#include "support/extraction/pdf_fixture.h"

namespace extraction {
namespace {

// A page whose resources hold these image objects (objects 5, 6, …) under /Im1, /Im2, ….
std::string page_with_images(const std::vector<std::string>& images, std::string_view content = "") {
  std::string xobjects;
  for (std::size_t i = 0; i < images.size(); ++i) {
    // The fixture's own objects take the numbers 1 to 4, so images[0] is object 5 and is named
    // /Im1. If one_page gained a fixed object, these references would point at the wrong one.
    xobjects += "/Im" + std::to_string(i + 1) + " " + std::to_string(5 + i) + " 0 R ";
  }
  return pdf_fixture::one_page(content, "<< /XObject << " + xobjects + ">> >>", images);
}

// Width and height are declared independently of the data, which lets a test promise more pixels
// than it stores. The entries go into the dictionary as written, so an empty string leaves out
// colour space, depth and filter.
std::string image_object(std::uint32_t width, std::uint32_t height, std::string_view entries, std::string_view data) {
  return pdf_fixture::stream("/Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " +
                                 std::to_string(height) + " " + std::string(entries),
                             data);
}

std::string flate_grey(std::uint32_t width, std::uint32_t height, std::uint8_t value = 0) {
  return image_object(width, height, "/ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode",
                      pdf_fixture::deflate(std::string(std::size_t{width} * height, static_cast<char>(value))));
}

// A failed decode is recorded without ending the test, and an empty picture comes back, so the
// size checks that follow fail instead of reading an absent value.
RasterImage png_of(const PageImage& image) {
  auto decoded = image_codecs::decode(ImageFormat::Png, image.bytes);
  EXPECT_TRUE(decoded.has_value()) << (decoded ? "" : decoded.error());
  return decoded.value_or(RasterImage{});
}

// One flat colour is enough, since the callers compare the stored bytes or the size, not the
// pixels.
std::string jpeg_of(std::uint32_t width, std::uint32_t height) {
  RasterImage picture{width, height, 3, std::vector<std::uint8_t>(std::size_t{width} * height * 3, 200)};
  return image_codecs::encode_jpeg(picture, 80).value();
}

TEST(PdfPageImages, LargestImageWinsAndTheFirstWinsATie) {
  // The larger picture, 8,699,840 pixels against 20,000, comes second, so taking the first one
  // found would not pass.
  const std::string pdf = page_with_images({flate_grey(200, 100), flate_grey(2480, 3508)});
  const auto images = pdf_page_images(pdf, std::nullopt, office_formats::TextLimits{});
  ASSERT_TRUE(images.has_value()) << images.error();
  ASSERT_EQ(images->size(), 1u);
  EXPECT_EQ((*images)[0].page, 1u);
  const RasterImage scan = png_of((*images)[0]);
  EXPECT_EQ(scan.width, 2480u);
  EXPECT_EQ(scan.height, 3508u);

  // Equal sizes, told apart by shade: 0 for the first, 255 for the second.
  const auto tie = pdf_page_images(page_with_images({flate_grey(100, 100, 0), flate_grey(100, 100, 255)}), std::nullopt,
                                   office_formats::TextLimits{});
  ASSERT_TRUE(tie.has_value()) << tie.error();
  EXPECT_EQ(png_of((*tie)[0]).pixels.at(0), 0) << "the first of equal images";
}

// A 100 x 100 picture needs 30,000 bytes in RGB and 10,000 in grey; one byte less makes it
// unusable. Depth may be left out and then counts as 8. The CMYK and 4-bit rows have samples
// enough, so the colour space or the depth rules them out. With no colour space named, 30,000
// bytes are not taken for RGB.
TEST(PdfPageImages, SamplesMustCoverTheImage) {
  struct Case {
    std::string entries;
    std::string samples;
    bool usable;
  };
  const Case cases[] = {
      {"/ColorSpace /DeviceRGB", std::string(30'000, 'x'), true},
      {"/ColorSpace /DeviceRGB", std::string(29'999, 'x'), false},
      {"/ColorSpace /CalRGB /BitsPerComponent 8", std::string(30'000, 'x'), true},
      {"/ColorSpace /DeviceGray", std::string(10'000, 'x'), true},
      {"/ColorSpace /DeviceCMYK", std::string(40'000, 'x'), false},
      {"/ColorSpace [/ICCBased 9 0 R]", std::string(30'000, 'x'), false},
      {"", std::string(30'000, 'x'), false},
      {"/ColorSpace /DeviceGray /BitsPerComponent 4", std::string(10'000, 'x'), false},
  };
  for (const Case& c : cases) {
    const std::string pdf = page_with_images(
        {image_object(100, 100, c.entries + " /Filter /FlateDecode", pdf_fixture::deflate(c.samples))});
    const auto images = pdf_page_images(pdf, std::nullopt, office_formats::TextLimits{});
    EXPECT_EQ(images.has_value(), c.usable) << c.entries << " " << c.samples.size();
    // When the expectation above failed, images may hold a value and then has no error to compare.
    if (!c.usable && !images) {
      EXPECT_EQ(images.error(), kNoPageImages);
    }
  }
}

TEST(PdfPageImages, OneBitRowsStartOnByteBoundaries) {
  // Width 10: two bytes a row; the first row is white then black, the second black then white.
  const std::string rows("\x80\x00\x7F\xC0", 4);
  // Ten pixels use the first ten bits of a two-byte row; the last six are padding. A set bit
  // becomes 255 and a clear bit 0. Pixel 11 catches a reader that runs the rows together: it would
  // take bit 11 of the first row, which is padding and 0, where bit 1 of the second row gives 255.
  const std::string entries = "/ColorSpace /DeviceGray /BitsPerComponent 1";
  const auto images = pdf_page_images(page_with_images({image_object(10, 2, entries, rows)}), std::nullopt, {});
  ASSERT_TRUE(images.has_value()) << images.error();
  const RasterImage picture = png_of((*images)[0]);
  ASSERT_EQ(picture.channels, 1);
  ASSERT_EQ(picture.pixels.size(), 20u);
  EXPECT_EQ(picture.pixels[0], 255);
  EXPECT_EQ(picture.pixels[1], 0);
  EXPECT_EQ(picture.pixels[9], 0);
  EXPECT_EQ(picture.pixels[10], 0);
  EXPECT_EQ(picture.pixels[11], 255);
  EXPECT_EQ(picture.pixels[19], 255);

  // Two rows of two bytes are needed; with three bytes the second row is incomplete.
  const std::string short_rows("\x80\x00\x7F", 3);
  EXPECT_FALSE(pdf_page_images(page_with_images({image_object(10, 2, entries, short_rows)}), std::nullopt, {}));
}

TEST(PdfPageImages, JpegsPassAsStoredUpTo4000AndAreScaledBeyond) {
  // A side of exactly 4000 is still within the limit, so the stored JPEG comes back byte for byte,
  // without a second lossy encoding.
  const std::string small = jpeg_of(4000, 3000);
  const auto kept = pdf_page_images(page_with_images({image_object(4000, 3000, "/Filter /DCTDecode", small)}),
                                    std::nullopt, office_formats::TextLimits{});
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_EQ((*kept)[0].bytes, small);

  const auto scaled =
      pdf_page_images(page_with_images({image_object(5000, 3000, "/Filter /DCTDecode", jpeg_of(5000, 3000))}),
                      std::nullopt, office_formats::TextLimits{});
  ASSERT_TRUE(scaled.has_value()) << scaled.error();
  // A scaled picture is a PNG, no longer a JPEG. Both sides shrink by 4000/5000, so 3000 becomes
  // 2400.
  const RasterImage picture = png_of((*scaled)[0]);
  EXPECT_EQ(picture.width, 4000u);
  EXPECT_EQ(picture.height, 2400u);
}

TEST(PdfPageImages, SkippedKindsGiveTheMessage) {
  // These PDFs can be read, but their pages offer nothing usable, so they share one message. The
  // fourth declares 10,000 x 8,001, that is 80,010,000 pixels, over a body of 24 bytes. In the
  // last, the page's own resources name just the form; the picture is named in the form's
  // resources.
  const std::vector<std::string> pdfs = {
      page_with_images({image_object(100, 100, "/Filter /JPXDecode", "not really jpeg 2000")}),
      page_with_images({image_object(100, 100, "/ColorSpace /DeviceGray /Filter /CCITTFaxDecode", "fax")}),
      page_with_images({image_object(100, 100, "/ColorSpace /DeviceGray /Filter [/FlateDecode /DCTDecode]", "chain")}),
      page_with_images({image_object(10'000, 8'001, "/ColorSpace /DeviceGray", "too many declared pixels")}),
      // The picture sits inside a form XObject: not searched.
      pdf_fixture::one_page("/Form Do", "<< /XObject << /Form 5 0 R >> >>",
                            {pdf_fixture::stream("/Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources << "
                                                 "/XObject << /Inner 6 0 R >> >>",
                                                 "/Inner Do"),
                             flate_grey(100, 100)}),
  };
  for (const std::string& pdf : pdfs) {
    const auto images = pdf_page_images(pdf, std::nullopt, office_formats::TextLimits{});
    ASSERT_FALSE(images.has_value());
    EXPECT_EQ(images.error(), kNoPageImages);
  }
  // Bytes that are no PDF give a different message, so a caller can tell a broken file from one
  // without pictures.
  const auto unreadable = pdf_page_images("kein PDF", std::nullopt, office_formats::TextLimits{});
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().starts_with("PDF konnte nicht gelesen werden: ")) << unreadable.error();
}

TEST(PdfPageImages, ResourcesOfAncestorsCountOnlyByReference) {
  // Page 1's parent refers to its resources; page 2's parent writes them inside itself.
  const std::string pdf = pdf_fixture::build({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [6 0 R 8 0 R] /Count 2 >>",
      "<< /Type /Page /Parent 6 0 R /MediaBox [0 0 10 10] >>",
      "<< /XObject << /Im1 5 0 R >> >>",
      flate_grey(50, 50),
      "<< /Type /Pages /Parent 2 0 R /Kids [3 0 R] /Count 1 /Resources 4 0 R >>",
      "<< /Type /Page /Parent 8 0 R /MediaBox [0 0 10 10] >>",
      "<< /Type /Pages /Parent 2 0 R /Kids [7 0 R] /Count 1 /Resources << /XObject << /Im2 5 0 R >> >> >>",
  });
  const auto images = pdf_page_images(pdf, std::nullopt, office_formats::TextLimits{});
  ASSERT_TRUE(images.has_value()) << images.error();
  // Both pages lead to the same picture, object 5, so the way the resources are attached is what
  // decides. Page 1 is object 3 below node 6; page 2 is object 7 below node 8 and yields nothing.
  ASSERT_EQ(images->size(), 1u);
  EXPECT_EQ((*images)[0].page, 1u);
}

// Objects 1 and 2 are the catalogue and the page tree. After them page i, counted from 0, is
// object 3 + 2i and its picture 4 + 2i, so the third page is object 7 with picture 8. The two
// pushes in the second loop must keep this order, or the references name the wrong objects.
std::string scan_pages(std::size_t count) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>"};
  std::string kids;
  for (std::size_t i = 0; i < count; ++i) kids += std::to_string(3 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(count) + " >>");
  for (std::size_t i = 0; i < count; ++i) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Resources << /XObject << /Im1 " +
                      std::to_string(4 + 2 * i) + " 0 R >> >> >>");
    // The shade is the page's index, so the pictures of different pages differ in their bytes.
    objects.push_back(flate_grey(20, 20, static_cast<std::uint8_t>(i)));
  }
  return pdf_fixture::build(objects);
}

TEST(PdfPageImages, TwentyPicturesAtMostAndTheRangeNumbersThePages) {
  // One page more than the limit: the twenty-first is dropped without an error.
  const auto images = pdf_page_images(scan_pages(21), std::nullopt, office_formats::TextLimits{});
  ASSERT_TRUE(images.has_value()) << images.error();
  ASSERT_EQ(images->size(), kMaxPageImages);
  EXPECT_EQ(images->back().page, 20u);

  const auto ranged = pdf_page_images(scan_pages(5), PageRange{3, 4}, office_formats::TextLimits{});
  ASSERT_TRUE(ranged.has_value()) << ranged.error();
  ASSERT_EQ(ranged->size(), 2u);
  // The numbers are those of the document, not positions within the range.
  EXPECT_EQ((*ranged)[0].page, 3u);
  EXPECT_EQ((*ranged)[1].page, 4u);

  // A range past the last page is a failure here, with the message used for pages without
  // pictures.
  const auto none = pdf_page_images(scan_pages(5), PageRange{6, 9}, office_formats::TextLimits{});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), kNoPageImages);

  // The framing has to carry binary PNG bytes and give them back unchanged. Input cut to 20 bytes
  // is refused, not read as fewer pictures.
  const auto framed = decode_page_images(encode_page_images(*ranged));
  ASSERT_TRUE(framed.has_value());
  EXPECT_EQ((*framed)[1].bytes, (*ranged)[1].bytes);
  EXPECT_FALSE(decode_page_images(encode_page_images(*ranged).substr(0, 20)).has_value());
}

// Two limits act differently: output beyond kImageSampleCap is cut and the call succeeds, while a
// budget too small for the output, 1000 against 5000 bytes, makes it fail.
TEST(InflateSamples, CapsOutputAndRefusesDamage) {
  EXPECT_EQ(inflate_samples(pdf_fixture::deflate("Bildpunkte")).value_or("none"), "Bildpunkte");
  const std::string big = pdf_fixture::deflate(std::string(std::size_t{40} << 20, '\0'));
  const auto capped = inflate_samples(big);
  ASSERT_TRUE(capped.has_value());
  EXPECT_EQ(capped->size(), office_formats::kImageSampleCap);
  std::string damaged = pdf_fixture::deflate(std::string(1000, 'a'));
  // Bytes 5 and 6 lie past the two-byte zlib header, so the damage is in the compressed data
  // itself.
  damaged[5] = static_cast<char>(damaged[5] ^ 0xFF);
  damaged[6] = static_cast<char>(damaged[6] ^ 0xFF);
  EXPECT_FALSE(inflate_samples(damaged).has_value());
  EXPECT_FALSE(inflate_samples(pdf_fixture::deflate("abcdefgh").substr(0, 6)).has_value()) << "cut short";
  EXPECT_FALSE(inflate_samples("").has_value());
  office_formats::InflateBudget budget(1000);
  EXPECT_FALSE(inflate_samples(pdf_fixture::deflate(std::string(5000, 'b')), &budget).has_value());
}

TEST(RecognisePages, HeadingsTruncationAndFailures) {
  std::vector<PageImage> images;
  for (std::uint64_t page : {3, 4}) images.push_back({page, "bild"});
  // The recogniser's trailing spaces and line feeds are trimmed. A page's block is a line feed,
  // the heading, the text and two line feeds, and the number in the heading is the image's page,
  // not its index.
  const auto outcome = recognise_pages(images, [](const PageImage& image, std::chrono::milliseconds) {
    return base::Result<std::string>("Zeile " + std::to_string(image.page) + "  \n\n");
  });
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->text, "\n--- Seite 3 (OCR) ---\nZeile 3\n\n\n--- Seite 4 (OCR) ---\nZeile 4\n\n");
  EXPECT_FALSE(outcome->truncated);

  // One failure is skipped; the first message of all failures is the answer.
  int calls = 0;
  // Page 3 fails and must not leave an empty heading behind.
  const auto mixed = recognise_pages(images, [&](const PageImage& image, std::chrono::milliseconds) {
    ++calls;
    if (image.page == 3) return base::Result<std::string>(base::fail("erste"));
    return base::Result<std::string>("ok");
  });
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(mixed->text, "\n--- Seite 4 (OCR) ---\nok\n\n");
  const auto failed = recognise_pages(images, [&](const PageImage& image, std::chrono::milliseconds) {
    return base::Result<std::string>(base::fail(image.page == 3 ? "erste" : "zweite"));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "erste");
  // Without pictures there is no failure message to hand on, so a fixed one is given.
  const auto nothing =
      recognise_pages({}, [](const PageImage&, std::chrono::milliseconds) { return base::Result<std::string>(""); });
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error(), "Die Texterkennung lieferte kein Ergebnis.");

  // A full set of kMaxPageImages pictures counts as truncated even though all were recognised,
  // since pages beyond the limit may have been left out.
  std::vector<PageImage> twenty(kMaxPageImages, PageImage{1, "bild"});
  const auto full = recognise_pages(
      twenty, [](const PageImage&, std::chrono::milliseconds) { return base::Result<std::string>("x"); });
  ASSERT_TRUE(full.has_value());
  EXPECT_TRUE(full->truncated);
}

TEST(RecognisePages, StopsAfter120SecondsAndHandsOnTheTimeLeft) {
  base::FakeClock clock;
  base::set_clock_for_testing(&clock);
  std::vector<PageImage> images;
  for (std::uint64_t page = 1; page <= 5; ++page) images.push_back({page, "bild"});
  std::vector<std::chrono::milliseconds> lefts;
  const auto outcome = recognise_pages(images, [&](const PageImage&, std::chrono::milliseconds left) {
    lefts.push_back(left);
    // Makes a recognition take 50 seconds without waiting.
    clock.advance(std::chrono::seconds(50));
    return base::Result<std::string>("text");
  });
  // The pointer must be cleared before the first ASSERT: a failing ASSERT returns at once, and the
  // installed pointer would then outlive the local clock.
  base::set_clock_for_testing(nullptr);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->truncated);
  // 0 s, 50 s and 100 s are before the limit; at 150 s the loop stops.
  ASSERT_EQ(lefts.size(), 3u);
  // The recogniser is given 120 s less the time already passed: 120, 70, then 20.
  EXPECT_EQ(lefts[0], std::chrono::seconds(120));
  EXPECT_EQ(lefts[2], std::chrono::seconds(20));
  EXPECT_EQ(outcome->text.find("Seite 4"), std::string::npos);
}

TEST(DownscaleToPng, FitsTheLongerSideInto4000) {
  struct Case {
    std::uint32_t width, height, out_width, out_height;
  };
  // Both sides are multiplied by 4000 over the longer one, so 3000 x 6000 becomes 2000 x 4000. For
  // 8001 x 1 the height would be 0.49995, which rounds to 0, so a side has to be kept at 1 at
  // least.
  const Case cases[] = {
      {5000, 3000, 4000, 2400}, {4000, 3000, 4000, 3000}, {3000, 6000, 2000, 4000}, {8001, 1, 4000, 1}};
  for (const Case& c : cases) {
    RasterImage picture{c.width, c.height, 1, std::vector<std::uint8_t>(std::size_t{c.width} * c.height, 90)};
    const auto png = downscale_to_png(std::move(picture));
    ASSERT_TRUE(png.has_value());
    const auto decoded = image_codecs::decode(ImageFormat::Png, *png);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->width, c.out_width);
    EXPECT_EQ(decoded->height, c.out_height);
    EXPECT_EQ(decoded->channels, 1);
  }
}

// Over white a sample c with alpha a becomes (c * a + 255 * (255 - a)) / 255. For 100 at alpha 128
// that is (12,800 + 32,385) / 255 = 177.2, hence 177. Alpha 0 gives white and alpha 255 leaves the
// colour as it is.
TEST(FlattenOntoWhite, ComposesEachChannel) {
  const RasterImage rgba{3, 1, 4, {10, 20, 30, 0, 10, 20, 30, 255, 100, 100, 100, 128}};
  const RasterImage flat = flatten_onto_white(rgba);
  ASSERT_EQ(flat.channels, 3);
  EXPECT_EQ(flat.pixels, (std::vector<std::uint8_t>{255, 255, 255, 10, 20, 30, 177, 177, 177}));
}

TEST(OcrImage, RefusesEmptyAndOversizedInputBeforeTheEngine) {
  EXPECT_EQ(extraction::ocr_image("").error(), "Das Bild ist leer.");
  // One byte past the limit of 48 MiB, and no image at all: the message about the size shows that
  // the length is checked before the bytes are decoded.
  const std::string big(extraction::kMaxImageBytes + 1, 'x');
  EXPECT_EQ(extraction::ocr_image(big).error(),
            "Das Bild ist zu groß für die Texterkennung (50331649 Bytes); das Limit liegt bei 50331648 Bytes.");
}

}  // namespace
}  // namespace extraction
