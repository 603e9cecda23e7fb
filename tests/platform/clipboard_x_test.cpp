// The clipboard against xclip, another X client, on a display of its own.
#include "platform/clipboard/clipboard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/framework/desktop/x_clients.h"

namespace platform::clipboard {
namespace {

// Writes here and reads through xclip, or the other way round, so both sides of the exchange are
// tested against a foreign program.
class ClipboardXTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running without a display.
  void SetUp() override { ASSERT_TRUE(desktop_test::XvfbDisplay::get().ok()) << "Xvfb did not start"; }

  static std::string xclip_out(const char* target) {
    return desktop_test::run_on_display({"xclip", "-selection", "clipboard", "-t", target, "-o"});
  }

  // Turns a callback request into a plain return value by pumping events until the answer comes.
  // `answered` is separate from `value` because nullopt is a valid answer, meaning the clipboard
  // holds nothing of that kind.
  template <class T>
  static std::optional<T> read(void (*request)(std::function<void(std::optional<T>)>)) {
    bool answered = false;
    std::optional<T> value;
    request([&](std::optional<T> v) {
      value = std::move(v);
      answered = true;
    });
    EXPECT_TRUE(desktop_test::pump_until([&] { return answered; }));
    return value;
  }
};

// A 2×2 image: red, green / blue, half-transparent white.
RgbaImage sample() { return {2, 2, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128}}; }

TEST_F(ClipboardXTest, TextWrittenHereIsReadByAnotherProgram) {
  const std::string text = "Grüße aus der Zwischenablage\nzweite Zeile";
  ASSERT_TRUE(write_text(text));
  EXPECT_EQ(xclip_out("UTF8_STRING"), text);
}

TEST_F(ClipboardXTest, TextOfAnotherProgramIsReadHere) {
  ASSERT_TRUE(desktop_test::xclip_copy("von xclip: äöü", "UTF8_STRING"));
  EXPECT_EQ(read<std::string>(request_text), "von xclip: äöü");
}

TEST_F(ClipboardXTest, HtmlComesWithItsAltText) {
  ASSERT_TRUE(write_html("<b>fett</b> und <i>kursiv</i>", "fett und kursiv"));
  EXPECT_EQ(xclip_out("text/html"), "<b>fett</b> und <i>kursiv</i>");
  // The alternative text is offered beside the HTML, so programs that take only plain text get it.
  EXPECT_EQ(xclip_out("UTF8_STRING"), "fett und kursiv");
  EXPECT_EQ(read<std::string>(request_text), "fett und kursiv");
}

TEST_F(ClipboardXTest, HtmlWithoutAltTextOffersNoText) {
  ASSERT_TRUE(write_html("<p>nur html</p>", std::nullopt));
  EXPECT_EQ(xclip_out("text/html"), "<p>nur html</p>");
  // The request is answered with nothing; no text is derived from the markup.
  EXPECT_EQ(read<std::string>(request_text), std::nullopt);
}

TEST_F(ClipboardXTest, ImageGoesOutAsPngAndComesBackWithItsPixels) {
  ASSERT_TRUE(write_image(sample()));
  const std::string png = xclip_out("image/png");
  // Prints the size on failure, as the content is binary.
  ASSERT_TRUE(png.starts_with("\x89PNG")) << png.size() << " bytes";
  auto decoded = decode_image({reinterpret_cast<const std::uint8_t*>(png.data()), png.size()});
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->width, 2u);
  EXPECT_EQ(decoded->height, 2u);
  // The fourth pixel has alpha 128 and must come back as 255, 255, 255, 128: transparency must not
  // darken the colours.
  EXPECT_EQ(decoded->rgba, sample().rgba);

  // Another program's PNG is read back as the same pixels.
  ASSERT_TRUE(desktop_test::xclip_copy(png, "image/png"));
  auto image = read<RgbaImage>(request_image);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->rgba, sample().rgba);
}

// 2×2 pixels of 4 bytes need 16 bytes, and one is taken away. A 0×0 image is refused too, although
// its 0 bytes would fit its size.
TEST_F(ClipboardXTest, ImageWhosePixelsDoNotFitItsSizeIsRefused) {
  RgbaImage bad = sample();
  bad.rgba.pop_back();
  auto st = write_image(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "the image's 15 bytes do not make 2×2 RGBA pixels");
  EXPECT_FALSE(write_image(RgbaImage{0, 0, {}}));
}

TEST(ClipboardDecodeTest, BytesThatAreNoImageAreRefused) {
  const std::uint8_t junk[] = {'n', 'o', 't', ' ', 'p', 'n', 'g'};
  EXPECT_FALSE(decode_image(junk));
  // Empty input is an error like any other, not an empty image.
  EXPECT_FALSE(decode_image({}));
}

}  // namespace
}  // namespace platform::clipboard
