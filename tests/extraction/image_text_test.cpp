// Image text: refusals from the header, the preparation, and a transparent picture read as the
// tesseract program reads its flattening onto white.
#include "extraction/image_text.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "base/temp_home.h"
#include "extraction/image_codecs.h"
#include "support/extraction/pdf_fixture.h"
#include "support/extraction/real_helper_test.h"

namespace extraction {
namespace {

// A PNG whose header says `width` × `height` and whose pixel data is a few broken bytes.
std::string png_header_only(std::uint32_t width, std::uint32_t height) {
  // PNG stores numbers high byte first: 8001 is written as 00 00 1F 41.
  auto be32 = [](std::string& s, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xFF));
  };
  std::string png = "\x89PNG\r\n\x1a\n";
  // A chunk arrives as its four-letter type plus data. The length leaves out the type, while the
  // checksum covers both: IHDR with 13 bytes of data is 17 long here and is recorded as 13.
  auto put_chunk = [&](std::string chunk) {
    be32(png, static_cast<std::uint32_t>(chunk.size() - 4));
    png += chunk;
    be32(png, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), chunk.size())));
  };
  std::string header = "IHDR";
  be32(header, width);
  be32(header, height);
  // The length is given because the text contains zero bytes and would otherwise end at the first.
  // The fields are 8 bits per sample, RGB, and zero for compression, filter and interlace.
  header += std::string("\x08\x02\x00\x00\x00", 5);
  put_chunk(header);
  // The chunk's checksum is right, so a reader gets past the structure and fails only when it
  // unpacks the pixels.
  put_chunk("IDAT\x78\x9c\x01\x02");
  put_chunk("IEND");
  return png;
}

// Every sample is 200, the alpha included when there are 2 or 4 channels, so such a picture is
// partly transparent.
RasterImage plain(std::uint32_t width, std::uint32_t height, std::uint8_t channels) {
  RasterImage image{width, height, channels, {}};
  image.pixels.assign(std::size_t(width) * height * channels, 200);
  return image;
}

class ImageText : public testing::RealHelperTest {};

TEST_F(ImageText, RefusalsComeBeforeDecoding) {
  // 8001 × 10000 is 80,010,000 pixels, just over the limit of 80 million, and is tried both ways
  // round since the area counts. The other two inputs are refused for their format, whatever their
  // size.
  struct Case {
    std::string bytes;
    std::string message;
  } cases[] = {
      {png_header_only(8001, 10000), "Das Bild ist zu groß für die Texterkennung (8001×10000 Pixel)."},
      {png_header_only(10000, 8001), "Das Bild ist zu groß für die Texterkennung (10000×8001 Pixel)."},
      {std::string("\0\0\1\0\1\0", 6) + std::string(40, '\0'),
       "Die Datei ist kein unterstütztes Bild (unterstützt: JPEG, PNG, WebP, BMP, TIFF, EPS)."},
      {"%PDF-1.4\n", "Die Datei ist kein unterstütztes Bild (unterstützt: JPEG, PNG, WebP, BMP, TIFF, EPS)."},
  };
  for (const Case& c : cases) {
    const auto text = ocr_standalone_image(c.bytes);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error(), c.message);
  }
  // Under the pixel limit the header passes and the missing pixels are the decoder's failure.
  const auto broken = ocr_standalone_image(png_header_only(8000, 10000));
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().starts_with("Das Bild konnte nicht dekodiert werden: ")) << broken.error();
}

TEST_F(ImageText, EightyMillionPixelsAreAcceptedAndScaled) {
  // RGB: 240 MB of samples, more than an ordinary decode may make.
  RasterImage white{8000, 10000, 3, std::vector<std::uint8_t>(std::size_t{8000} * 10000 * 3, 255)};
  const std::string png = image_codecs::encode_png(white).value();
  // Frees the 240 MB of samples before the reading below needs as much again.
  white = {};
  const auto text = ocr_standalone_image(png);
  ASSERT_TRUE(text.has_value()) << text.error();
  // A blank page is a success with empty text, not an error.
  EXPECT_EQ(*text, "");
}

TEST_F(ImageText, PostScriptTakesTheEpsWay) {
  pdf_fixture::require_programs({"gs"});
  // The file has a bounding box but no preview, so its text can only be read after Ghostscript has
  // rendered it.
  const std::string eps =
      "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 500 80\n/Helvetica findfont 36 scalefont setfont\n"
      "10 25 moveto (Rechnung Nummer 4711) show\nshowpage\n";
  const auto text = ocr_standalone_image(eps);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_NE(text->find("Rechnung Nummer 4711"), std::string::npos) << *text;
}

TEST(PrepareImageForOcr, OwnBytesOnlyForSmallPicturesWithoutAlpha) {
  // Not a picture at all: getting it back unchanged shows that the given bytes are passed on
  // without being decoded or encoded again.
  const std::string file = "die Datei selbst";
  // 4000 on the longer side is still allowed, whether that is the width or the height.
  EXPECT_EQ(prepare_image_for_ocr(file, plain(4000, 30, 3)), file);
  EXPECT_EQ(prepare_image_for_ocr(file, plain(30, 4000, 1)), file);
  struct Case {
    RasterImage picture;
    std::uint32_t width, height;
    std::uint8_t channels;
  } cases[] = {
      {plain(4001, 10, 3), 4000, 10, 3},
      {plain(20, 10, 4), 20, 10, 3},
      {plain(20, 10, 2), 20, 10, 3},
  };
  for (const Case& c : cases) {
    const auto png = prepare_image_for_ocr(file, c.picture);
    ASSERT_TRUE(png.has_value());
    const auto back = image_codecs::decode(ImageFormat::Png, *png);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(std::tuple(back->width, back->height, back->channels), std::tuple(c.width, c.height, c.channels));
  }
  // Onto white in integers: (10·200 + 55·255) / 255 = 62 (rounding would give 63).
  RasterImage ink{4, 2, 4, {}};
  for (int i = 0; i < 8; ++i) ink.pixels.insert(ink.pixels.end(), {10, 10, 10, 200});
  const auto flat = image_codecs::decode(ImageFormat::Png, prepare_image_for_ocr(file, ink).value());
  ASSERT_TRUE(flat.has_value()) << flat.error();
  // 4 × 2 pixels with three channels each make 24 samples; the alpha is gone.
  EXPECT_EQ(flat->pixels, std::vector<std::uint8_t>(24, 62));
}

TEST_F(ImageText, TransparentPictureReadsAsItsFlatteningOntoWhite) {
  pdf_fixture::require_programs({"gs", "tesseract"});
  base::TempDir dir;
  const auto ps = dir.path() / "text.ps";
  const auto png = dir.path() / "text.png";
  pdf_fixture::write_file(ps,
                          "%!PS\n<< /PageSize [600 200] >> setpagedevice\n/Helvetica findfont 30 scalefont setfont\n"
                          "30 120 moveto (Lieferschein Nummer 2817) show\n30 60 moveto (Ware geprueft am Montag) show\n"
                          "showpage\n");
  // 600 × 200 points at 150 dpi give about 1250 × 417 pixels, below 4000, so the picture is not
  // scaled and both readings see the same pixels.
  pdf_fixture::run("gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pnggray -r150 -sOutputFile=" + pdf_fixture::quoted(png) +
                   " " + pdf_fixture::quoted(ps) + " 2>&1");
  auto grey = image_codecs::decode(ImageFormat::Png, pdf_fixture::read_file(png));
  ASSERT_TRUE(grey.has_value()) << grey.error();
  // The loop below turns each sample into one pixel, which holds only for a single channel.
  ASSERT_EQ(grey->channels, 1);
  // Black ink whose coverage is the alpha; everything else transparent black, so a reader that
  // only dropped the alpha would see a black page.
  RasterImage ink{grey->width, grey->height, 4, {}};
  // Black text (0) becomes alpha 255, white paper (255) alpha 0, and an edge of 100 alpha 155.
  for (std::uint8_t v : grey->pixels) ink.pixels.insert(ink.pixels.end(), {0, 0, 0, std::uint8_t(255 - v)});
  auto encoded = image_codecs::encode_png(ink);
  ASSERT_TRUE(encoded.has_value());
  const std::string bytes = *encoded;
  const RasterImage* picture = &ink;

  // The oracle: each channel (v·a + (255−a)·255) / 255 in integers, then the tesseract program.
  RasterImage flat{picture->width, picture->height, 3, {}};
  // The ink is black, so flattening gives back the grey page: for alpha 155 it is (0 × 155 + 100 ×
  // 255) / 255 = 100.
  for (std::size_t i = 0; i < std::size_t(picture->width) * picture->height; ++i) {
    const unsigned a = picture->pixels[i * 4 + 3];
    for (int c = 0; c < 3; ++c)
      flat.pixels.push_back(static_cast<std::uint8_t>((picture->pixels[i * 4 + c] * a + (255 - a) * 255) / 255));
  }
  const auto flat_png = image_codecs::encode_png(flat);
  ASSERT_TRUE(flat_png.has_value());
  pdf_fixture::write_file(dir.path() / "flat.png", *flat_png);
  // The program's messages on standard error are dropped so that they cannot mix with the
  // recognised text.
  const std::string oracle = pdf_fixture::run(
      "OMP_THREAD_LIMIT=1 tesseract " + pdf_fixture::quoted(dir.path() / "flat.png") + " - -l deu+eng 2>/dev/null");

  const auto text = ocr_standalone_image(bytes);
  ASSERT_TRUE(text.has_value()) << text.error();
  // Words are compared, so differences in spacing and line breaks do not count. The check after it
  // makes sure that the two do not agree merely because both are empty.
  EXPECT_EQ(pdf_fixture::words(*text), pdf_fixture::words(oracle));
  EXPECT_NE(text->find("Lieferschein Nummer 2817"), std::string::npos) << *text;
}

}  // namespace
}  // namespace extraction
