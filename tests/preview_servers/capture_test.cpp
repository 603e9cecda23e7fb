// Screenshots: the rectangle's checks, the crop arithmetic on snapshots of known pixels, the
// window shot's width cap, and the wait for the main thread's snapshot on a fake clock.
#include "preview_servers/capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/beside.h"
#include "base/clock.h"
#include "base/guarded.h"
#include "extraction/image_codecs.h"
#include "framework/app.h"
#include "ipc/preview_servers.h"
#include "support/command_call.h"
#include "support/fake_backend.h"
#include "support/wait_until.h"

namespace preview_servers {
namespace {

using namespace std::chrono_literals;
using extraction::RasterImage;

// Words hold alpha, red, green and blue from the highest byte down; both colours are fully opaque.
constexpr std::uint32_t kRed = 0xFFFF0000;
constexpr std::uint32_t kBlue = 0xFF0000FF;

// A snapshot of `width` × `height` device pixels in `background`, with a box of `box` colour.
CapturedImage snapshot(std::uint32_t width, std::uint32_t height, std::uint32_t background = kBlue,
                       std::optional<std::array<std::uint32_t, 4>> box = std::nullopt, std::uint32_t fill = kRed) {
  CapturedImage shot;
  shot.width = width;
  shot.height = height;
  // With a width of 10 a row takes 48 bytes, of which 40 are pixels. Code that steps by width
  // instead of stride would skew the picture and fail the colour counts.
  shot.stride = std::size_t{width} * 4 + 8;  // padded rows, as cairo may give them
  // The filler is neither of the test colours, so padding read as pixels is noticed.
  shot.pixels.assign(shot.stride * height, 0xEE);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // The box is x, y, width and height, with its right and bottom edges excluded: 20 and 600
      // cover columns 20 to 619.
      const bool inside =
          box && x >= (*box)[0] && y >= (*box)[1] && x < (*box)[0] + (*box)[2] && y < (*box)[1] + (*box)[3];
      const std::uint32_t word = inside ? fill : background;
      // Copies the word in the machine's byte order, without needing the byte buffer to be aligned
      // for 32-bit values.
      std::memcpy(shot.pixels.data() + y * shot.stride + x * 4, &word, 4);
    }
  }
  return shot;
}

// Reverses the whole path of a reply, from base64 text through the image codec to pixels, so the
// tests judge what a receiver would see and not only the reported sizes.
RasterImage decoded(const std::string& media_type, const std::string& data) {
  auto bytes = base::base64_decode(data);
  EXPECT_TRUE(bytes);
  // Any media type other than PNG is decoded as JPEG.
  const auto format = media_type == "image/png" ? extraction::ImageFormat::Png : extraction::ImageFormat::Jpeg;
  auto image = extraction::image_codecs::decode(
      format, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  EXPECT_TRUE(image) << image.error();
  return image ? *image : RasterImage{};
}

// How many pixels of the picture are (within a little) the RGB colour of `word`.
std::size_t pixels_of(const RasterImage& image, std::uint32_t word) {
  // Shifts the three colours out and ignores alpha: red gives 255, 0, 0.
  const int want[3] = {int(word >> 16 & 0xFF), int(word >> 8 & 0xFF), int(word & 0xFF)};
  std::size_t n = 0;
  // Steps by the image's own channel count, so pictures with and without alpha are counted alike.
  for (std::size_t at = 0; at + image.channels <= image.pixels.size(); at += image.channels) {
    bool same = true;
    // The tolerance of 2 per channel absorbs rounding from scaling or lossy encoding, yet stays
    // far from mistaking red for blue.
    for (int c = 0; c < 3; ++c) same = same && std::abs(int(image.pixels[at + c]) - want[c]) <= 2;
    n += same;
  }
  return n;
}

// The viewport height is fixed because the crop scale follows from the width: a snapshot 800 wide
// over a viewport 400 wide gives 2. Arguments that fail the checks are reported here, so this is
// for valid rectangles only.
Rect rect(double x, double y, double w, double h, double viewport_w) {
  auto r = Rect::make(x, y, w, h, viewport_w, 800);
  EXPECT_TRUE(r) << r.error();
  return *r;
}

// The order shows in rows that break two rules at once. Non-finite numbers come first, then a
// rectangle under 2 units, then a viewport under 2. The row with a height of 1.9 and a viewport
// width of 1 therefore reports an invisible preview, not a small window.
TEST(Rect, ChecksInOrder) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    // In the order of the arguments: x, y, width, height, viewport width, viewport height.
    std::array<double, 6> v;
    std::string error;
  };
  const std::string not_visible = "Die Vorschau ist gerade nicht sichtbar. Bitte zuerst mit previewInSidebar öffnen.";
  const std::string too_small = "Das Fenster ist zu klein für einen Bildabgriff.";
  const std::string invalid = "Die Maße der Vorschau sind ungültig.";
  const Row rows[] = {
      {{0, 0, nan, 300, 1, 1}, invalid},       {{0, 0, 300, 300, 1000, inf}, invalid},
      {{-inf, 0, 1, 300, 1000, 800}, invalid}, {{0, 0, 1, 300, 1000, 800}, not_visible},
      {{0, 0, 300, 1.9, 1, 800}, not_visible}, {{0, 0, 300, 300, 1, 800}, too_small},
      {{0, 0, 300, 300, 800, 1}, too_small},
  };
  for (const auto& row : rows) {
    auto r = Rect::make(row.v[0], row.v[1], row.v[2], row.v[3], row.v[4], row.v[5]);
    ASSERT_FALSE(r) << row.error;
    EXPECT_EQ(r.error(), row.error);
  }
  // Exactly 2 passes every size check, and a negative origin is moved to 0 instead of being
  // refused.
  auto r = Rect::make(-5, -0.5, 2, 2, 2, 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->x, 0);
  EXPECT_EQ(r->y, 0);
  EXPECT_EQ(r->viewport_width, 2);
}

// No wish gives 1280; any other value is held between 200 and 1568, so 50 becomes 200, 5000
// becomes 1568, and 700 stays.
TEST(WidthLimit, RaisedAndLowered) {
  EXPECT_EQ(width_limit(std::nullopt), 1280u);
  EXPECT_EQ(width_limit(50), 200u);
  EXPECT_EQ(width_limit(5000), 1568u);
  EXPECT_EQ(width_limit(700), 700u);
}

TEST(CropAndEncode, TwoPixelsPerPageUnitCropsTheBox) {
  // A page 400 units wide on a display with two device pixels per unit; the box at 10,20 of
  // 300 × 200 units lies at 20,40 of 600 × 400 device pixels.
  const auto shot = snapshot(800, 600, kBlue, std::array<std::uint32_t, 4>{20, 40, 600, 400});
  auto result = crop_and_encode(shot, rect(10, 20, 300, 200, 400), width_limit(std::nullopt));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->media_type, "image/png");
  EXPECT_EQ(result->width, 600u);
  EXPECT_EQ(result->height, 400u);
  EXPECT_EQ(result->source_width, 600u);
  EXPECT_EQ(result->source_height, 400u);
  // 600 pixels lie below the default limit of 1280, so source and result sizes agree.
  EXPECT_FALSE(result->scaled);
  // Base64 with padding comes in groups of four characters.
  EXPECT_EQ(result->data.size() % 4, 0u);
  const auto image = decoded(result->media_type, result->data);
  EXPECT_EQ(image.width, 600u);
  // Every pixel must be red. A crop shifted by a single pixel would bring in a blue row or column
  // and lower the count.
  EXPECT_EQ(pixels_of(image, kRed), 600u * 400u);
}

TEST(CropAndEncode, WiderThanTheLimitIsScaledToIt) {
  const auto shot = snapshot(1000, 400, kRed);
  auto result = crop_and_encode(shot, rect(0, 0, 1000, 400, 1000), width_limit(500));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->width, 500u);
  // The height follows the same factor: 400 × 500 / 1000 = 200.
  EXPECT_EQ(result->height, 200u);
  EXPECT_EQ(result->source_width, 1000u);
  EXPECT_EQ(result->source_height, 400u);
  // The source size keeps the crop before scaling, so a caller can convert positions in the
  // picture back to device pixels.
  EXPECT_TRUE(result->scaled);
  const auto image = decoded(result->media_type, result->data);
  EXPECT_EQ(image.width, 500u);
  EXPECT_EQ(image.height, 200u);
  EXPECT_EQ(pixels_of(image, kRed), 500u * 200u);
  // The limit's floor: 600 device pixels against maxWidth 50 come back 200 wide.
  auto narrow = crop_and_encode(snapshot(600, 400, kRed), rect(0, 0, 600, 400, 600), width_limit(50));
  ASSERT_TRUE(narrow);
  EXPECT_EQ(narrow->width, 200u);
  // 400 × 200 / 600 is 133.3, which becomes 133.
  EXPECT_EQ(narrow->height, 133u);
  EXPECT_EQ(narrow->source_width, 600u);
}

TEST(CropAndEncode, CutAtTheSnapshotsEdges) {
  // The red box ends exactly in the snapshot's corner, at 60 + 40 = 100 and 50 + 30 = 80.
  const auto shot = snapshot(100, 80, kBlue, std::array<std::uint32_t, 4>{60, 50, 40, 30});
  // The scale is 1 here. Of the 500 × 500 asked for, only 40 × 30 lie inside the snapshot, and the
  // rest is cut off without an error.
  auto result = crop_and_encode(shot, rect(60, 50, 500, 500, 100), 1280);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->source_width, 40u);
  EXPECT_EQ(result->source_height, 30u);
  EXPECT_EQ(pixels_of(decoded(result->media_type, result->data), kRed), 40u * 30u);
  // Beyond the right edge: from the last column, one pixel wide, so not visible.
  auto beyond = crop_and_encode(shot, rect(150, 0, 50, 50, 100), 1280);
  // The same text as for a rectangle that is too small from the start, although this one passed
  // that check and shrank only when it was cut.
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error(), "Die Vorschau ist gerade nicht sichtbar. Bitte zuerst mit previewInSidebar öffnen.");
}

// Snapshots carry colours already multiplied by alpha, while PNG stores them unmultiplied. Red
// therefore goes from 0x80 to 0x80 × 255 / 0x80 = 255, and alpha stays 0x80. Without the division
// the picture would come out too dark.
TEST(CropAndEncode, HalfTransparentPixelsComeBackUnpremultiplied) {
  // 50 % alpha over red, premultiplied: red 0x80.
  const auto shot = snapshot(4, 4, 0x80800000);
  auto result = crop_and_encode(shot, rect(0, 0, 4, 4, 4), 1280);
  ASSERT_TRUE(result) << result.error();
  const auto image = decoded(result->media_type, result->data);
  // Index 3 below is the alpha value only when there are four channels.
  ASSERT_EQ(image.channels, 4);
  EXPECT_EQ(image.pixels[0], 255);
  EXPECT_EQ(image.pixels[1], 0);
  EXPECT_EQ(image.pixels[3], 0x80);
}

TEST(CropAndEncode, RefusesOversizedShortAndEmptySnapshots) {
  CapturedImage huge;
  huge.width = 1;
  huge.height = 1;
  huge.stride = 4;
  // One byte over the limit, though width, height and stride describe a single pixel: the size of
  // the buffer itself is checked.
  huge.pixels.resize(kMaxSnapshotBytes + 1);
  EXPECT_EQ(crop_and_encode(huge, rect(0, 0, 2, 2, 2), 1280).error(),
            "Der Bildabgriff ist unerwartet groß und wurde verworfen.");
  EXPECT_EQ(encode_window_shot(huge).error(), "Der Bildabgriff ist unerwartet groß und wurde verworfen.");
  auto short_rows = snapshot(10, 10);
  // Takes away the last row, so 432 bytes remain where ten rows of 48 are announced. This must end
  // in an error and not in a read past the buffer.
  short_rows.pixels.resize(short_rows.pixels.size() - short_rows.stride);
  EXPECT_TRUE(encode_window_shot(short_rows).error().starts_with("Der Bildabgriff konnte nicht gelesen werden: "));
  // A default image has neither width nor height and gets its own message.
  EXPECT_EQ(encode_window_shot(CapturedImage{}).error(), "Der Bildabgriff ist leer.");
}

// The window shot has a fixed cap instead of a caller's limit. 1000 × 2560 / 3000 is 853.3, which
// becomes 853.
TEST(WindowShot, WiderThan2560IsScaledDown) {
  auto wide = encode_window_shot(snapshot(3000, 1000, kRed));
  ASSERT_TRUE(wide) << wide.error();
  EXPECT_EQ(wide->media_type, "image/png");
  EXPECT_EQ(wide->width, 2560u);
  EXPECT_EQ(wide->height, 853u);
  const auto image = decoded(wide->media_type, wide->data);
  EXPECT_EQ(image.width, 2560u);
  EXPECT_EQ(image.height, 853u);
  // Exactly at the cap nothing is scaled.
  auto exact = encode_window_shot(snapshot(2560, 10, kRed));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->width, 2560u);
  EXPECT_EQ(exact->height, 10u);
}

// Compares the text and not parsed JSON, so a changed key order fails too. Different numbers in
// each field reveal swapped values.
TEST(Replies, KeysInTheirOrder) {
  EXPECT_EQ(
      to_json(PreviewScreenshot{"image/png", "QQ==", 1, 2, 3, 4, true}),
      R"({"mediaType":"image/png","data":"QQ==","width":1,"height":2,"sourceWidth":3,"sourceHeight":4,"scaled":true})");
  EXPECT_EQ(to_json(WindowScreenshot{"image/png", "QQ==", 5, 6}),
            R"({"mediaType":"image/png","data":"QQ==","width":5,"height":6})");
}

// A back end whose snapshot the test answers: at once, never, or when it chooses.
class SnapshotBackend : public test_support::FakeBackend {
 public:
  // The modes act at different points. RefusePost and DropPost stop the task before it reaches the
  // main thread; the others let it run and decide how the snapshot request ends.
  enum class Mode { Image, NoWebView, NoImage, Empty, Hold, Throw, RefusePost, DropPost };
  explicit SnapshotBackend(std::vector<std::string> labels = {"main"}) : FakeBackend(labels) {}

  void set_mode(Mode mode) { mode_ = mode; }
  // RefusePost reports an error at once. DropPost claims success but never runs the task, which
  // looks to the caller like a main loop that accepts work and doesn't get to it.
  base::Status post_main(std::function<void()> task) override {
    if (mode_ == Mode::RefusePost) return base::fail("the main loop has ended");
    if (mode_ == Mode::DropPost) return {};
    return FakeBackend::post_main(std::move(task));
  }
  void snapshot_visible(std::string_view label, framework::SnapshotDone done) override {
    // Counted before the mode is looked at, so held and throwing requests count as well.
    requests_.with_lock([](int& n) { ++n; });
    switch (mode_) {
      case Mode::Image: return done(snapshot(8, 6, kRed));
      case Mode::NoWebView: return done(std::unexpected(framework::SnapshotFailure::NoWebView));
      case Mode::NoImage: return done(std::unexpected(framework::SnapshotFailure::NoImage));
      // A successful answer without any pixels, as opposed to the two failures above.
      case Mode::Empty: return done(framework::ViewSnapshot{});
      case Mode::Throw: throw std::runtime_error("snapshot blew up");
      // Keeps the callback past this call, so the test can answer later through answer_held.
      default: held_.with_lock([&](std::optional<framework::SnapshotDone>& h) { h = std::move(done); });
    }
  }
  int requests() {
    return requests_.with_lock([](int& n) { return n; });
  }
  // Answers a held snapshot, however late.
  void answer_held() {
    // Takes the callback out under the lock but calls it after the lock is released, so it may do
    // anything without blocking on this object. A second call finds nothing and does nothing.
    auto done = held_.with_lock([](std::optional<framework::SnapshotDone>& h) { return std::exchange(h, {}); });
    if (done) (*done)(snapshot(8, 6, kRed));
  }

 private:
  // Atomic because the test may change the mode while another thread runs a capture.
  std::atomic<Mode> mode_{Mode::Image};
  base::Guarded<int> requests_{0};
  base::Guarded<std::optional<framework::SnapshotDone>> held_;
};

class CaptureTest : public ::testing::Test {
 protected:
  // The clock is installed for the whole process. The body runs after clock_ has been built, and
  // the destructor's body removes it before clock_ is destroyed, so no pointer to a dead clock
  // remains.
  CaptureTest() { base::set_clock_for_testing(&clock_); }
  ~CaptureTest() override { base::set_clock_for_testing(nullptr); }

  // Folds result and error into one line, so the tests compare plain text for either outcome.
  std::string capture_text() {
    auto r = capture_blocking(app_);
    return r ? "image " + std::to_string(r->width) + "x" + std::to_string(r->height) : r.error();
  }

  base::FakeClock clock_;
  SnapshotBackend backend_;
  // Holds a pointer to backend_, which is declared earlier and so outlives it.
  framework::App app_{framework::AppPaths{}, &backend_};
};

TEST_F(CaptureTest, EachAnswerOfTheMainThreadBecomesItsText) {
  using Mode = SnapshotBackend::Mode;
  // The DropPost row gives the "took too long" text although this test never moves the clock.
  const std::pair<Mode, std::string> rows[] = {
      {Mode::Image, "image 8x6"},
      {Mode::NoWebView, "Die Vorschau ist nicht verfügbar."},
      {Mode::NoImage, "Die Vorschau konnte nicht abgegriffen werden."},
      {Mode::Empty, "Der Bildabgriff war leer."},
      {Mode::RefusePost, "Der Bildabgriff konnte nicht gestartet werden: the main loop has ended"},
      {Mode::DropPost, "Der Bildabgriff der Vorschau hat zu lange gedauert."},
  };
  for (const auto& [mode, text] : rows) {
    backend_.set_mode(mode);
    EXPECT_EQ(capture_text(), text);
  }
}

TEST_F(CaptureTest, WithoutAMainWindowNothingIsAsked) {
  // A back end that knows only a window called "settings". The missing main window must be noticed
  // before a snapshot is requested, which the count of 0 confirms.
  SnapshotBackend other({"settings"});
  framework::App app{framework::AppPaths{}, &other};
  EXPECT_EQ(capture_blocking(app).error(), "Hauptfenster nicht gefunden.");
  EXPECT_EQ(other.requests(), 0);
}

TEST_F(CaptureTest, GivesUpAfterFifteenSecondsAndDropsTheLateSnapshot) {
  backend_.set_mode(SnapshotBackend::Mode::Hold);
  std::atomic<bool> returned{false};
  // The capture blocks its caller, so it runs on a thread of its own while the test moves the
  // clock.
  base::Beside<std::string> waiter("capture-test", [&] {
    auto text = capture_text();
    returned = true;
    return text;
  });
  // The clock may move only once the capture is under way; an advance made too early wouldn't
  // count against its deadline.
  ASSERT_TRUE(test_support::wait_until([&] { return backend_.requests() == 1; }));
  // One millisecond short of the limit. The next advance completes 15 seconds exactly, and that is
  // enough to give up.
  clock_.advance(14'999ms);
  EXPECT_FALSE(returned.load());
  clock_.advance(1ms);
  EXPECT_EQ(waiter.get(), "Der Bildabgriff der Vorschau hat zu lange gedauert.");
  // Written into the slot nobody waits on any more, not into freed memory.
  backend_.answer_held();
}

TEST_F(CaptureTest, ASnapshotInTimeEndsTheWait) {
  backend_.set_mode(SnapshotBackend::Mode::Hold);
  base::Beside<std::string> waiter("capture-test", [&] { return capture_text(); });
  ASSERT_TRUE(test_support::wait_until([&] { return backend_.requests() == 1; }));
  // 10 seconds are within the limit of 15, so the answer below still counts. With the later
  // advance the clock reaches 20 seconds, past the original deadline.
  clock_.advance(10s);
  backend_.answer_held();
  EXPECT_EQ(waiter.get(), "image 8x6");
  clock_.advance(10s);  // the cancelled deadline fires nothing
}

TEST_F(CaptureTest, CommandsCheckTheRectangleFirstAndNameTheirFailures) {
  using test_support::call;
  EXPECT_EQ(call(app_, &ipc::code_preview_screenshot, "code_preview_screenshot",
                 R"({"x":0,"y":0,"width":1,"height":300,"viewportWidth":1000,"viewportHeight":800})"),
            R"(err "Die Vorschau ist gerade nicht sichtbar. Bitte zuerst mit previewInSidebar öffnen.")");
  EXPECT_EQ(call(app_, &ipc::code_preview_screenshot, "code_preview_screenshot",
                 R"({"x":0,"y":0,"width":300,"height":300,"viewportWidth":1,"viewportHeight":800})"),
            R"(err "Das Fenster ist zu klein für einen Bildabgriff.")");
  // A wrong type is refused while the arguments are being read, and the message names both the
  // argument and the command.
  const auto wrong_type =
      call(app_, &ipc::code_preview_screenshot, "code_preview_screenshot",
           R"({"x":0,"y":0,"width":"wide","height":300,"viewportWidth":1000,"viewportHeight":800})");
  EXPECT_TRUE(wrong_type.starts_with("err \"invalid args `width` for command `code_preview_screenshot`")) << wrong_type;
  // A negative limit is refused as an argument; it isn't raised to the lower bound of 200 the way
  // a small positive one is.
  const auto negative =
      call(app_, &ipc::code_preview_screenshot, "code_preview_screenshot",
           R"({"x":0,"y":0,"width":8,"height":6,"viewportWidth":8,"viewportHeight":6,"maxWidth":-1})");
  EXPECT_TRUE(negative.starts_with("err \"invalid args `maxWidth`")) << negative;
  // Covers the four calls above: bad input never costs a snapshot.
  EXPECT_EQ(backend_.requests(), 0);

  // The rectangle and the viewport match the fake's 8 × 6 snapshot, so the scale is 1 and nothing
  // is cut or shrunk.
  const auto shot = call(app_, &ipc::code_preview_screenshot, "code_preview_screenshot",
                         R"({"x":0,"y":0,"width":8,"height":6,"viewportWidth":8,"viewportHeight":6})");
  ASSERT_TRUE(shot.starts_with("ok ")) << shot;
  // Skips the three characters "ok " in front of the JSON.
  const auto reply = nlohmann::json::parse(shot.substr(3));
  EXPECT_EQ(reply["width"], 8);
  EXPECT_EQ(reply["sourceHeight"], 6);
  EXPECT_EQ(reply["scaled"], false);

  // Takes no rectangle, so the reply has the size of the whole snapshot.
  const auto window = call(app_, &ipc::app_window_screenshot, "app_window_screenshot");
  ASSERT_TRUE(window.starts_with("ok ")) << window;
  EXPECT_EQ(nlohmann::json::parse(window.substr(3))["height"], 6);

  backend_.set_mode(SnapshotBackend::Mode::NoWebView);
  EXPECT_EQ(call(app_, &ipc::app_window_screenshot, "app_window_screenshot"),
            R"(err "Die Vorschau ist nicht verfügbar.")");
  // An exception from the back end must not escape the command. It becomes an error reply that
  // carries the exception's text.
  backend_.set_mode(SnapshotBackend::Mode::Throw);
  EXPECT_EQ(call(app_, &ipc::app_window_screenshot, "app_window_screenshot"),
            R"(err "Der Bildschirmabgriff konnte nicht ausgeführt werden: task panicked: snapshot blew up")");
}

}  // namespace
}  // namespace preview_servers
