// EPS pictures: the TIFF preview of a DOS EPS file, EPSI previews, and Ghostscript's render in a
// private folder with its deadline, with a real gs where one is installed.
#include "extraction/eps.h"

#include <sys/stat.h>
#include <tiffio.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/io_error.h"
#include "base/temp_home.h"
#include "processes/command_resolver.h"

namespace extraction {
namespace {

namespace fs = std::filesystem;
using extraction::RasterImage;

// Builds small EPS files in memory and feeds them to the three ways a picture comes out of one:
// read_preview for embedded previews, render_without_preview for the message when there is no
// Ghostscript, and render_in_dir for a real run. The builders nest: grey_tiff or epsi_rows make
// the preview, dos_eps or epsi wrap it, and preview_of or preview_error unpack the result. The
// render tests take their folder from temp_render_dir, mostly under a TempHome made first. Where
// gs is only imitated, a shell script named gs stands in its place.
void put32(std::string& out, std::uint32_t v) {
  // Low byte first whatever the host's byte order: 30 goes out as 1E 00 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A grey TIFF written by libtiff: the left half black, the right half white.
std::string grey_tiff(std::uint32_t width, std::uint32_t height) {
  base::TempDir dir;
  const fs::path path = dir.path() / "p.tif";
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  EXPECT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // The whole picture is one strip, so the scanlines are written in order from row 0.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
  std::string row(width, '\0');
  // For an odd width the middle column is white: width 5 gives two black and three white pixels.
  for (std::uint32_t x = width / 2; x < width; ++x) row[x] = '\xFF';
  for (std::uint32_t y = 0; y < height; ++y) TIFFWriteScanline(tif, row.data(), y, 0);
  // Closing writes the TIFF directory, so the file is complete only after this line and must not
  // be read earlier.
  TIFFClose(tif);
  return base::read_file(path).value();
}

// The 30-byte DOS EPS header, then the PostScript, then the TIFF preview.
std::string dos_eps(std::string_view postscript, std::string_view tiff, std::uint32_t wmf_length = 0) {
  std::string out = "\xC5\xD0\xD3\xC6";
  // The PostScript starts right behind the header, which has to stay 30 bytes long: 4 of
  // signature, six numbers of 4, and 2 at the end.
  put32(out, 30);
  put32(out, static_cast<std::uint32_t>(postscript.size()));
  put32(out, 0);
  // The WMF offset above stays 0 and no WMF bytes are ever appended; a nonzero length only makes
  // the header claim such a preview.
  put32(out, wmf_length);
  // With 100 bytes of PostScript the TIFF starts at 130. Without a TIFF both offset and length are
  // 0, which is how the header says there is none.
  put32(out, tiff.empty() ? 0 : static_cast<std::uint32_t>(30 + postscript.size()));
  put32(out, static_cast<std::uint32_t>(tiff.size()));
  out += "\xFF\xFF";
  out += postscript;
  out += tiff;
  return out;
}

// A valid EPS without any preview comment, for the cases where nothing can be read without
// rendering.
constexpr std::string_view kPlainEps =
    "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 144 72\n"
    "0 0 1 setrgbcolor 0 0 144 72 rectfill showpage\n%%EOF\n";

// `header` holds the numbers after %%BeginPreview (width, height, bits per pixel, lines) and
// `data` the hex rows, each behind a %. With `end` false the file stops right after the data, with
// no %%EndPreview.
std::string epsi(std::string_view header, std::string_view data, bool end = true) {
  std::string out = "%!PS-Adobe-3.0 EPSF-3.0 EPSI\n%%BoundingBox: 0 0 80 40\n%%BeginPreview: ";
  out += header;
  out += "\n";
  out += data;
  if (end) out += "%%EndPreview\nshowpage\n";
  return out;
}

// `rows` preview rows of 80 pixels at 1 bit: even rows black, odd rows alternating.
std::string epsi_rows(int rows) {
  std::string data;
  // 80 pixels at 1 bit are 10 bytes, so 20 hex digits a row. A is 1010, which makes the even
  // columns white and the odd ones black.
  for (int r = 0; r < rows; ++r) data += (r % 2 == 0 ? "% 00000000000000000000\n" : "% AAAAAAAAAAAAAAAAAAAA\n");
  return data;
}

// Two layers have to be opened: the result can be an error, and a successful one can still hold no
// picture. Either case marks the test as failed and yields an empty image, so callers assert the
// size before they index pixels.
RasterImage preview_of(std::string_view bytes) {
  auto result = read_preview(bytes, office_formats::TextLimits{});
  EXPECT_TRUE(result) << (result ? "" : result.error());
  if (!result || !*result) {
    ADD_FAILURE() << "no preview";
    return {};
  }
  return **result;
}

// A success comes back as a text that matches no expected message, so the comparison fails visibly
// and no missing error is read.
std::string preview_error(std::string_view bytes) {
  auto result = read_preview(bytes, office_formats::TextLimits{});
  return result ? std::string("(no error)") : result.error();
}

TEST(EpsPreview, DosEpsTakesItsTiffPreview) {
  const RasterImage image = preview_of(dos_eps(kPlainEps, grey_tiff(144, 72)));
  ASSERT_EQ(image.width, 144u);
  ASSERT_EQ(image.height, 72u);
  ASSERT_GE(image.channels, 1);
  // The channel count is left to the decoder, so size and index are computed from it; the check
  // also keeps the two reads below inside the buffer.
  ASSERT_EQ(image.pixels.size(), 144u * 72u * image.channels);
  EXPECT_EQ(image.pixels[0], 0);
  // Pixel 143 is the last of the first row. The white half starts at 144 / 2 = 72.
  EXPECT_EQ(image.pixels[143 * image.channels], 255);
}

TEST(EpsPreview, DamagedTiffPreviewIsReported) {
  // Only the start of the message is fixed here; what follows the colon is the detail of the
  // failed decode.
  EXPECT_TRUE(preview_error(dos_eps(kPlainEps, "II*\0garbage-garbage"))
                  .starts_with("Die eingebettete Vorschau der EPS-Datei ist beschädigt: "));
}

TEST(EpsPreview, DosEpsWithoutTiffFallsBackToEpsi) {
  // The preview sits in the PostScript part, so the reader has to look there once the header names
  // no TIFF.
  const RasterImage image = preview_of(dos_eps(epsi("80 40 1 40", epsi_rows(40)), ""));
  EXPECT_EQ(image.width, 80u);
  EXPECT_EQ(image.height, 40u);
}

TEST(EpsPreview, EpsiRowsAndTheMissingHalfWhite) {
  // With 20 rows the header still promises 40: the height stays 40 and rows 20 to 39 must come out
  // white, not black or cut off.
  for (int rows : {40, 20}) {
    const RasterImage image = preview_of(epsi("80 40 1 40", epsi_rows(rows)));
    ASSERT_EQ(image.width, 80u);
    ASSERT_EQ(image.height, 40u);
    ASSERT_EQ(image.pixels.size(), 80u * 40u);
    for (std::uint32_t y = 0; y < 40; ++y) {
      for (std::uint32_t x = 0; x < 80; ++x) {
        // In row 1, for example, x = 0 is 255 and x = 1 is 0; row 0 is 0 throughout.
        const int expected = int(y) >= rows ? 255 : (y % 2 == 0 ? 0 : (x % 2 == 0 ? 255 : 0));
        ASSERT_EQ(image.pixels[y * 80 + x], expected) << "rows " << rows << " at " << x << "," << y;
      }
    }
  }
}

TEST(EpsPreview, DepthsScaleToGrey) {
  // Two pixels at 2 bits (0 and 1 of 3), one 4-bit pixel of 8, a lone digit as a high half.
  EXPECT_EQ(preview_of(epsi("2 1 2", "%1\n")).pixels, (std::vector<std::uint8_t>{0, 85}));
  // 8 of 15 scales to 8 × 255 / 15 = 136. The digit 0 behind it only fills the byte. In the line
  // above, a lone 1 is read as 0x10, so the 2-bit pixels are 0 and 1, and 1 × 255 / 3 = 85.
  EXPECT_EQ(preview_of(epsi("1 1 4", "%80\n")).pixels, (std::vector<std::uint8_t>{136}));
  // 0x7F is 127 as it stands. The second pixel has no data and the file ends without %%EndPreview,
  // so it becomes white.
  EXPECT_EQ(preview_of(epsi("2 1 8", "%7f\n", false)).pixels, (std::vector<std::uint8_t>{127, 255}));
}

TEST(EpsPreview, EpsiHeaderMessages) {
  EXPECT_EQ(preview_error(epsi("80 40", "")), "Der Vorschau-Kopf der EPS-Datei ist unvollständig.");
  // Here the data ends directly after the keyword, without even a line break to close the header.
  EXPECT_EQ(preview_error("%!PS\n%%BeginPreview:"), "Der Vorschau-Kopf der EPS-Datei ist unvollständig.");
  EXPECT_EQ(preview_error(epsi("80 40 3 1", "")),
            "Die eingebettete Vorschau hat eine nicht unterstützte Farbtiefe (3 Bit).");
  EXPECT_EQ(preview_error(epsi("0 40 1 1", "")), "Die eingebettete Vorschau hat eine unbrauchbare Größe (0×40).");
  // Each side alone is a plausible number; the product of 10,000,000,000 pixels is what rules it
  // out.
  EXPECT_EQ(preview_error(epsi("100000 100000 1 1", "")),
            "Die eingebettete Vorschau hat eine unbrauchbare Größe (100000×100000).");
  // This width is the largest unsigned 64-bit number. It has to appear in the message unchanged,
  // so it may not be narrowed or wrapped before the size check.
  EXPECT_EQ(preview_error(epsi("18446744073709551615 3 1 1", "")),
            "Die eingebettete Vorschau hat eine unbrauchbare Größe (18446744073709551615×3).");
  // The word x is passed over and +40 counts as 40, which leaves 80, 40 and 1. Three numbers are
  // enough; the line count may be absent.
  const RasterImage odd = preview_of(epsi("80 x +40 1", epsi_rows(40)));
  EXPECT_EQ(odd.width, 80u);
  EXPECT_EQ(odd.height, 40u);
}

TEST(EpsPreview, PlainEpsHasNone) {
  auto result = read_preview(kPlainEps, office_formats::TextLimits{});
  // No preview is a success holding nothing, not an error, so a caller can go on to render the
  // file.
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
}

TEST(EpsRender, WithoutGhostscriptTheExportHints) {
  // std::nullopt in place of the program path stands for a machine without Ghostscript.
  auto plain = render_without_preview(kPlainEps, std::nullopt);
  ASSERT_FALSE(plain);
  EXPECT_EQ(
      plain.error(),
      "Die EPS-Datei enthält keine eingebettete Bildvorschau, und ohne Ghostscript kann der PostScript-Inhalt hier "
      "nicht gerendert werden. Bitte die Grafik als TIFF, PNG oder PDF exportieren, oder beim Export in "
      "Illustrator/Photoshop eine TIFF-Vorschau aktivieren.");
  // The length of 100 in the header alone selects the WMF sentence, since the file contains no WMF
  // data.
  auto wmf = render_without_preview(dos_eps(kPlainEps, "", 100), std::nullopt);
  ASSERT_FALSE(wmf);
  EXPECT_EQ(
      wmf.error(),
      "Die EPS-Datei enthält nur eine WMF-Vorschau, die nicht gelesen werden kann. Bitte die Grafik als TIFF, PNG "
      "oder PDF exportieren.");
}

TEST(EpsRender, FoldersArePrivateAndDistinct) {
  // Has to exist before the first temp_render_dir call, because the expected parent lies below
  // home.root().
  base::TempHome home;
  auto first = temp_render_dir();
  auto second = temp_render_dir();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(*first, *second);
  const fs::path parent = first->parent_path();
  EXPECT_EQ(parent, home.root() / "run" / "dev.ambrel.desktop" / "eps");
  EXPECT_TRUE(first->filename().string().starts_with("zorv_eps_" + std::to_string(::getpid()) + "_"));
  struct stat st {};
  ASSERT_EQ(::stat(parent.c_str(), &st), 0);
  // Parent and render folder are both checked: access for the owner only, with no bits for group
  // or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(EpsRender, EndlessPostScriptIsKilledAtTheDeadline) {
  const auto gs = processes::find_executable("gs");
  if (!gs) GTEST_SKIP() << "gs is not installed";
  base::TempHome home;
  auto dir = temp_render_dir();
  ASSERT_TRUE(dir) << dir.error();
  RenderOptions options;
  // The PostScript loops forever, so only the deadline can end this run, and 1.5 seconds keep the
  // test short.
  options.deadline = std::chrono::milliseconds(1500);
  auto result = render_in_dir(*gs, "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\n{ } loop\n", *dir, options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Das Rendern der EPS-Datei hat zu lange gedauert und wurde abgebrochen.");
  // render_in_dir removes the folder it was given even when it had to stop the program.
  EXPECT_FALSE(fs::exists(*dir));
}

TEST(EpsRender, GhostscriptFailureAndFolderRemoved) {
  const auto gs = processes::find_executable("gs");
  if (!gs) GTEST_SKIP() << "gs is not installed";
  base::TempHome home;
  auto dir = temp_render_dir();
  ASSERT_TRUE(dir) << dir.error();
  // An unknown PostScript name makes Ghostscript itself fail, which is a different message from
  // the deadline's.
  auto result = render_in_dir(*gs, "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\nundefinedword\n", *dir);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Ghostscript konnte die EPS-Datei nicht rendern.")) << result.error();
  EXPECT_FALSE(fs::exists(*dir));
}

// A stand-in for gs that tries to write outside its render folder: inside the sandbox the write
// lands nowhere the program can see; without it, it lands.
TEST(EpsRender, SandboxKeepsWritesInTheRenderFolder) {
  if (!processes::find_executable("bwrap")) GTEST_SKIP() << "bwrap is not installed";
  base::TempHome home;
  base::TempDir bin;
  const fs::path outside = home.root() / "escaped";
  const fs::path fake = bin.path() / "gs";
  {
    std::ofstream script(fake);
    script << "#!/bin/sh\necho x > '" << outside.string() << "'\nexit 3\n";
  }
  ::chmod(fake.c_str(), 0755);
  // The order matters: the unsandboxed round leaves the file behind, so running it first would
  // make the sandboxed round find it.
  for (Sandbox sandbox : {Sandbox::WhenInstalled, Sandbox::Never}) {
    auto dir = temp_render_dir();
    ASSERT_TRUE(dir) << dir.error();
    RenderOptions options;
    options.sandbox = sandbox;
    auto result = render_in_dir(fake, kPlainEps, *dir, options);
    // The script exits with 3 in both rounds, so the error is the same and only the file tells
    // them apart.
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Ghostscript konnte die EPS-Datei nicht rendern.")) << result.error();
    EXPECT_EQ(fs::exists(outside), sandbox == Sandbox::Never);
  }
}

// Ghostscript's diagnostics are not read: a program that writes a lot of them still ends on its own.
TEST(EpsRender, ChattyStandardErrorDoesNotStallTheRun) {
  base::TempHome home;
  base::TempDir bin;
  const fs::path fake = bin.path() / "gs";
  {
    std::ofstream script(fake);
    // 1 MiB is far more than a pipe holds by default. If standard error went to a pipe nobody
    // drained, the script would block until the deadline and the error would be the timeout
    // sentence.
    script << "#!/bin/sh\nhead -c 1048576 /dev/zero >&2\nexit 3\n";
  }
  ::chmod(fake.c_str(), 0755);
  auto dir = temp_render_dir();
  ASSERT_TRUE(dir) << dir.error();
  RenderOptions options;
  options.deadline = std::chrono::milliseconds(10'000);
  auto result = render_in_dir(fake, kPlainEps, *dir, options);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Ghostscript konnte die EPS-Datei nicht rendern.")) << result.error();
}

TEST(EpsRender, UnwritableFolder) {
  base::TempDir tmp;
  // The folder does not exist, so storing the EPS fails first and the test needs no installed gs.
  auto result = render_in_dir("/usr/bin/gs", kPlainEps, tmp.path() / "missing");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Die EPS-Datei konnte nicht zwischengespeichert werden: ")) << result.error();
}

TEST(EpsPng, PreviewAsPngIsAPng) {
  // Two grey pixels in one row, black and white: width 2, height 1, one channel.
  RasterImage image{2, 1, 1, {0, 255}};
  auto png = preview_as_png(image);
  ASSERT_TRUE(png);
  EXPECT_TRUE(png->starts_with("\x89PNG"));
}

}  // namespace
}  // namespace extraction
