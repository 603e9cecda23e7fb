// The image plugin: decoding real PNG, JPEG and ICO bytes, and what it refuses.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/framework/menu/gtk_env.h"

namespace menu_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// A 3 × 2 picture with distinct, partly transparent pixels.
std::vector<std::uint8_t> sample_rgba() {
  // Pixel i is (40i, 255 - 30i, 7i) with alpha 128 for even and 255 for odd i, so swapped
  // channels, reordered pixels or a lost alpha all change the bytes. All values fit a byte: the
  // last pixel is (200, 105, 35, 255).
  std::vector<std::uint8_t> px;
  for (int i = 0; i < 6; ++i) {
    px.insert(px.end(),
              {std::uint8_t(40 * i), std::uint8_t(255 - 30 * i), std::uint8_t(7 * i), std::uint8_t(i % 2 ? 255 : 128)});
  }
  return px;
}

// Encodes raw RGBA with GdkPixbuf. The first pixbuf only borrows the bytes, with rows of w * 4 and
// no padding, so rgba must stay alive until it is released at the end.
std::vector<std::uint8_t> encode(const std::vector<std::uint8_t>& rgba, int w, int h, const char* type, bool alpha) {
  GdkPixbuf* pix = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, w, h, w * 4, nullptr, nullptr);
  // With alpha, both pointers name the same pixbuf; the extra reference lets the two unrefs below
  // work in either case.
  GdkPixbuf* use = alpha ? GDK_PIXBUF(g_object_ref(pix)) : gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  // Flattens the picture onto black, since both checker colours are 0, for formats without an
  // alpha channel.
  if (!alpha) gdk_pixbuf_composite_color(pix, use, 0, 0, w, h, 0, 0, 1, 1, GDK_INTERP_NEAREST, 255, 0, 0, 1, 0, 0);
  gchar* buf = nullptr;
  gsize size = 0;
  // The first nullptr is the unused error, the second ends the list of save options.
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(use, &buf, &size, type, nullptr, nullptr)) << type;
  std::vector<std::uint8_t> out(buf, buf + size);
  g_free(buf);
  g_object_unref(use);
  g_object_unref(pix);
  return out;
}

class ImageTest : public ::testing::Test {
 protected:
  PluginHarness h;
};

TEST_F(ImageTest, PngBytesComeBackAsTheSameRgba) {
  auto rgba = sample_rgba();
  // PNG is lossless, so the decoded pixels can be compared byte for byte, the half-transparent
  // ones included.
  Json rid = h.ok("image", "from_bytes", {{"bytes", encode(rgba, 3, 2, "png", true)}});
  ASSERT_TRUE(rid.is_number());
  EXPECT_EQ(h.ok("image", "size", {{"rid", rid}}), Json({{"width", 3}, {"height", 2}}));
  Answer raw = h.call("image", "rgba", {{"rid", rid}});
  ASSERT_TRUE(raw.ok);
  EXPECT_EQ(raw.bytes, rgba);

  // Built from raw pixels, the same.
  Json made = h.ok("image", "new", {{"rgba", rgba}, {"width", 3}, {"height", 2}});
  EXPECT_EQ(h.call("image", "rgba", {{"rid", made}}).bytes, rgba);
}

TEST_F(ImageTest, JpegAndIcoDecodeToTheirSize) {
  auto rgba = sample_rgba();
  // JPEG has no alpha and is lossy, so it is encoded flattened and only sizes are compared. The
  // answer has four channels all the same: 3 * 2 * 4 = 24 bytes.
  for (const char* type : {"jpeg", "ico"}) {
    Json rid = h.ok("image", "from_bytes", {{"bytes", encode(rgba, 3, 2, type, std::string(type) == "ico")}});
    ASSERT_TRUE(rid.is_number()) << type;
    EXPECT_EQ(h.ok("image", "size", {{"rid", rid}}), Json({{"width", 3}, {"height", 2}})) << type;
    EXPECT_EQ(h.call("image", "rgba", {{"rid", rid}}).bytes.size(), 24u) << type;
  }
}

TEST_F(ImageTest, BrokenOrForeignBytesGetAClearError) {
  auto png = encode(sample_rgba(), 3, 2, "png", true);
  // The PNG signature and header chunk take 8 + 25 = 33 bytes, so 40 bytes end inside the start of
  // the next chunk. The format is still recognised, and the error is about a broken image, not a
  // foreign one.
  std::vector<std::uint8_t> truncated(png.begin(), png.begin() + 40);
  std::vector<std::uint8_t> flipped = png;
  flipped[png.size() / 2] ^= 0xFF;
  EXPECT_THAT(h.err("image", "from_bytes", {{"bytes", truncated}}), StartsWith("invalid image: "));
  EXPECT_THAT(h.err("image", "from_bytes", {{"bytes", flipped}}), StartsWith("invalid image: "));
  const std::string foreign = "unsupported image format: PNG, JPEG or ICO expected";
  EXPECT_EQ(h.err("image", "from_bytes", {{"bytes", std::vector<std::uint8_t>{'G', 'I', 'F', '8', '9', 'a', 1, 0}}}),
            foreign);
  EXPECT_EQ(h.err("image", "from_bytes", {{"bytes", std::vector<std::uint8_t>{}}}), foreign);
  // A 2x2 picture needs 2 * 2 * 4 = 16 bytes, not 10.
  EXPECT_EQ(h.err("image", "new", {{"rgba", std::vector<std::uint8_t>(10, 0)}, {"width", 2}, {"height", 2}}),
            "the RGBA bytes do not match the size 2x2");
  EXPECT_EQ(h.err("image", "size", {{"rid", 424242}}), "resource id 424242 is invalid");
}

TEST_F(ImageTest, AHugeDeclaredCanvasIsRefusedBeforeDecoding) {
  auto rgba = sample_rgba();
  // 65535 × 65535 in the PNG header, and in the JPEG frame header.
  auto png = encode(rgba, 3, 2, "png", true);
  // Width and height are big-endian 32-bit numbers at bytes 16 and 20, after the signature and the
  // chunk's length and type. The chunk's checksum is left as it was, so the size has to be refused
  // before a decoder complains about the checksum.
  for (std::size_t i : {16, 20}) png[i] = 0, png[i + 1] = 0, png[i + 2] = 0xFF, png[i + 3] = 0xFF;
  auto jpeg = encode(rgba, 3, 2, "jpeg", false);
  // Looks for the baseline frame marker FF C0, starting behind the two-byte start marker. Height
  // and width follow at offsets 5 and 7, after marker, length and precision; the assertion below
  // keeps those writes inside the buffer.
  std::size_t sof = 2;
  while (sof + 1 < jpeg.size() && !(jpeg[sof] == 0xFF && jpeg[sof + 1] == 0xC0)) ++sof;
  ASSERT_LT(sof + 9, jpeg.size());
  for (std::size_t i : {sof + 5, sof + 7}) jpeg[i] = 0xFF, jpeg[i + 1] = 0xFF;
  EXPECT_EQ(h.err("image", "from_bytes", {{"bytes", png}}), "image too large");
  EXPECT_EQ(h.err("image", "from_bytes", {{"bytes", jpeg}}), "image too large");
}

TEST_F(ImageTest, FromPathReadsOnlyTheAppsOwnFolders) {
  auto png = encode(sample_rgba(), 3, 2, "png", true);
  auto write = [&](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
  };
  fs::path inside = h.app->paths().data_dir / "icons" / "a.png";
  fs::path cached = h.app->paths().cache_dir / "b.png";
  fs::path outside = h.home.home() / "Bilder" / "c.png";
  // The link's own path lies in an allowed folder but its target does not, so comparing the path
  // text alone would let it through.
  fs::path link = h.app->paths().data_dir / "link.png";
  write(inside);
  write(cached);
  write(outside);
  fs::create_symlink(outside, link);

  for (const fs::path& ok : {inside, cached}) {
    Json rid = h.ok("image", "from_path", {{"path", ok.string()}});
    EXPECT_EQ(h.ok("image", "size", {{"rid", rid}}), Json({{"width", 3}, {"height", 2}})) << ok;
  }
  // Refused are a plain outside path, the link, a relative path, and a path that begins with the
  // data folder but climbs out through "..". The error repeats the path as it was given, not as
  // resolved.
  for (const std::string& refused : {outside.string(), link.string(), std::string("icons/a.png"),
                                     (h.app->paths().data_dir / ".." / ".." / ".." / "Bilder" / "c.png").string()}) {
    EXPECT_EQ(h.err("image", "from_path", {{"path", refused}}), "path not allowed: " + refused);
  }
  // A missing file in an allowed folder passes the path check and fails only at reading, with a
  // different error.
  EXPECT_THAT(h.err("image", "from_path", {{"path", (h.app->paths().data_dir / "none.png").string()}}),
              HasSubstr("cannot read"));
}

}  // namespace
}  // namespace menu_test
