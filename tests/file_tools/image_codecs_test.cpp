// The image reader's own pieces in this process: our BMP reader on hand-made files, the fitted
// sizes, the tent filter, and the budget's fall back from PNG to JPEG.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "file_tools/image_read.h"
#include "extraction/image_codecs.h"

namespace file_tools {
namespace {

using extraction::RasterImage;

void put16(std::string& s, unsigned v) {
  s.push_back(char(v & 0xFF));
  s.push_back(char(v >> 8 & 0xFF));
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

// A BMP with a 40-byte header (plus masks or palette), rows padded to four bytes.
std::string bmp(int width, int height, unsigned bpp, unsigned compression, const std::string& extra,
                const std::string& rows, unsigned header = 40) {
  std::string s = "BM";
  const std::uint32_t offset = 14 + header + std::uint32_t(extra.size());
  put32(s, offset + std::uint32_t(rows.size()));
  put32(s, 0);
  put32(s, offset);
  put32(s, header);
  put32(s, std::uint32_t(width));
  put32(s, std::uint32_t(height));
  put16(s, 1);
  put16(s, bpp);
  put32(s, compression);
  for (int i = 0; i < 5; ++i) put32(s, 0);
  s.append(header - 40, '\0');
  return s + extra + rows;
}

std::vector<std::uint8_t> decoded(const std::string& file) {
  auto image = extraction::image_codecs::decode(extraction::ImageFormat::Bmp, file);
  EXPECT_TRUE(image) << image.error();
  return image ? image->pixels : std::vector<std::uint8_t>{};
}

TEST(BmpReader, Variants) {
  using V = std::vector<std::uint8_t>;
  // 24 bits, bottom-up: the first stored row is the last one shown. Rows of 2 px pad to 8 bytes.
  const std::string rows24 =
      std::string("\x01\x02\x03\x04\x05\x06\0\0", 8) + std::string("\x0A\x0B\x0C\x0D\x0E\x0F\0\0", 8);
  EXPECT_EQ(decoded(bmp(2, 2, 24, 0, "", rows24)), (V{12, 11, 10, 15, 14, 13, 3, 2, 1, 6, 5, 4}));
  // A negative height is stored top-down.
  EXPECT_EQ(decoded(bmp(2, -2, 24, 0, "", rows24)), (V{3, 2, 1, 6, 5, 4, 12, 11, 10, 15, 14, 13}));
  // 8 bits through a palette (B, G, R, 0 entries).
  const std::string palette = std::string("\x10\x20\x30\0\x40\x50\x60\0", 8);
  EXPECT_EQ(decoded(bmp(3, 1, 8, 0, palette, std::string("\x01\x00\x01\0", 4))),
            (V{0x60, 0x50, 0x40, 0x30, 0x20, 0x10, 0x60, 0x50, 0x40}));
  // 1 bit a pixel, most significant first.
  EXPECT_EQ(decoded(bmp(3, 1, 1, 0, palette, std::string("\x40\0\0\0", 4))),
            (V{0x30, 0x20, 0x10, 0x60, 0x50, 0x40, 0x30, 0x20, 0x10}));
  // 32 bits with bit fields in a header that carries an alpha mask: RGBA out.
  std::string masks;
  for (std::uint32_t m : {0x000000FFu, 0x0000FF00u, 0x00FF0000u, 0xFF000000u}) put32(masks, m);
  std::string header56 = bmp(1, 1, 32, 3, "", std::string("\x11\x22\x33\x44", 4), 56);
  header56.replace(54, 16, masks);
  EXPECT_EQ(decoded(header56), (V{0x11, 0x22, 0x33, 0x44}));
  // 16 bits, 5-5-5: full red.
  EXPECT_EQ(decoded(bmp(1, 1, 16, 0, "", std::string("\x00\x7C\0\0", 4))), (V{255, 0, 0}));
}

TEST(BmpReader, Refusals) {
  struct Case {
    std::string file;
    std::string_view message;
  };
  const Case cases[] = {
      {bmp(4, 4, 24, 0, "", std::string(16, '\0')),
       "Das Bild konnte nicht gelesen werden: die Bilddaten sind abgeschnitten"},
      {bmp(2, 2, 8, 1, "", std::string(8, '\0')),
       "Das Bild konnte nicht gelesen werden: komprimierte BMP-Dateien werden nicht unterstützt"},
      {bmp(0, 2, 24, 0, "", ""), "Das Bild konnte nicht gelesen werden: das Bild hat keine Pixel"},
      {bmp(20001, 1, 24, 0, "", ""),
       "Das Bild ist zu groß zum Verarbeiten (erlaubt sind höchstens 20000×20000 Pixel und 128 MB Arbeitsspeicher)."},
      {"BM\0\0", "Das Bild konnte nicht gelesen werden: die BMP-Datei ist zu kurz"},
  };
  for (const auto& c : cases) {
    auto image = extraction::image_codecs::decode(extraction::ImageFormat::Bmp, c.file);
    ASSERT_FALSE(image) << c.message;
    EXPECT_EQ(image.error(), c.message);
  }
}

TEST(FittedSize, RoundsHalvesAwayAndKeepsOnePixel) {
  struct Case {
    std::uint32_t w, h, edge, out_w, out_h;
  };
  const Case cases[] = {{4000, 3000, 1568, 1568, 1176}, {3000, 4000, 1568, 1176, 1568},
                        {5000, 1, 1568, 1568, 1},       {3, 1, 1, 1, 1},
                        {2000, 100, 1568, 1568, 78},    {2, 3, 2, 1, 2},
                        {4000, 3000, 1, 1, 1},          {8, 5, 4, 4, 3}};
  for (const auto& c : cases)
    EXPECT_EQ(fitted_size(c.w, c.h, c.edge), std::pair(c.out_w, c.out_h)) << c.w << "x" << c.h << " @" << c.edge;
  EXPECT_EQ(effective_edge(std::nullopt), 1568u);
  EXPECT_EQ(effective_edge(0), 1u);
  EXPECT_EQ(effective_edge(5000), 3000u);
  EXPECT_EQ(effective_edge(3000), 3000u);
}

TEST(TentFilter, AveragesWhatItShrinks) {
  // Alternating black and white columns, halved: every output sample lies between, near grey.
  RasterImage stripes{8, 2, 1, {}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 8; ++x) stripes.pixels.push_back(x % 2 ? 255 : 0);
  RasterImage half = extraction::image_codecs::scale(stripes, 4, 1);
  ASSERT_EQ(half.pixels.size(), 4u);
  for (auto v : half.pixels) {
    EXPECT_GT(v, 90);
    EXPECT_LT(v, 165);
  }
  // A flat picture stays flat at any size, alpha included.
  RasterImage flat{50, 30, 4, std::vector<std::uint8_t>(50 * 30 * 4, 77)};
  for (auto v : extraction::image_codecs::scale(flat, 7, 3).pixels) EXPECT_EQ(v, 77);
}

TEST(EncodeWithinBudget, PngOverTheBudgetBecomesJpeg) {
  RasterImage noise{2000, 2000, 3, std::vector<std::uint8_t>(2000 * 2000 * 3)};
  std::mt19937 rng(7);
  for (auto& v : noise.pixels) v = std::uint8_t(rng());
  auto png = encode_image(noise, false);
  ASSERT_TRUE(png) << png.error();
  ASSERT_GT(png->bytes.size(), kEncodedImageBudget);
  auto fitted = encode_image_within_budget(noise, false);
  ASSERT_TRUE(fitted) << fitted.error();
  EXPECT_EQ(fitted->media_type, "image/jpeg");
  EXPECT_TRUE(fitted->bytes.starts_with("\xFF\xD8\xFF"));
  // A small picture stays PNG in its own colour type (grey and alpha: colour type 4).
  RasterImage ga{3, 2, 2, std::vector<std::uint8_t>(12, 9)};
  auto small = encode_image_within_budget(ga, false);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->media_type, "image/png");
  EXPECT_EQ(small->bytes[25], 4);
}

TEST(EncodeForModel, PassThroughNeedsARecognisedFormatThatFits) {
  auto file = bmp(2, 1, 24, 0, "", std::string("\x01\x02\x03\x04\x05\x06\0\0", 8));
  auto same = encode_for_model(file, "bmp", std::nullopt);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->media_type, "image/bmp");
  EXPECT_FALSE(same->resized);
  EXPECT_TRUE(same->bytes.empty());
  auto smaller = encode_for_model(file, "bmp", 1);
  ASSERT_TRUE(smaller);
  EXPECT_EQ((std::pair(smaller->width, smaller->height)), std::pair(1u, 1u));
  EXPECT_EQ(smaller->media_type, "image/jpeg");
  EXPECT_TRUE(smaller->resized);
  // EPS is drawn before this step, in the program itself.
  auto eps = encode_for_model("%!PS-Adobe", std::nullopt, std::nullopt);
  ASSERT_FALSE(eps);
  EXPECT_EQ(eps.error(), "Die Datei ist kein unterstütztes Bild (unterstützt: JPEG, PNG, GIF, WebP, BMP, TIFF, EPS).");
  auto text = encode_for_model("hello", "txt", std::nullopt);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "Die Datei ist kein unterstütztes Bild (unterstützt: JPEG, PNG, GIF, WebP, BMP, TIFF, EPS).");
}

}  // namespace
}  // namespace file_tools
