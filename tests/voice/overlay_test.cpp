// The dictation overlay's placement on a fake window system: the screen under the pointer,
// the remembered drag per screen, the height limits, and the activation it owns.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/temp_home.h"
#include "support/fake_backend.h"
#include "voice/dictation_activity.h"
#include "voice/dictation_overlay.h"
#include "voice/dictation_placement.h"
#include "voice/frontmost_app.h"

namespace {

using framework::MonitorDetails;
using framework::ScreenRect;

// Runs the overlay's show, hide and set_height against a fake window system and reads the
// resulting frame. The fake keeps device pixels while the placement works in logical points, so
// sizes and positions are multiplied by the scale on their way in. A drag changes only the frame;
// the next hide or set_height finds the difference and stores an anchor in a JSON file under a
// temporary directory, and a later show places the window by it. The tests without the fixture
// check screen keys, clamping and the anchor parser on their own.
MonitorDetails monitor(std::string name, int x, int y, int w, int h, double scale = 1) {
  return MonitorDetails{std::move(name), ScreenRect{x, y, w, h}, ScreenRect{x, y, w, h}, scale};
}

// A window system with monitors, a pointer and the overlay's frame (device pixels).
class Screens : public test_support::FakeBackend {
 public:
  Screens() : FakeBackend({"main", "dictation"}) {}
  // The tests put the primary screen first.
  std::vector<MonitorDetails> screens;
  ScreenRect pointer{0, 0, 1, 1};
  // Starts 96 high, so the 104 seen after a show proves that show sets the size too.
  ScreenRect frame{0, 0, 320, 96};
  // The scale of the overlay's window, apart from the scale in each MonitorDetails; a test on a
  // scaled screen has to set both.
  double scale = 1;

  std::vector<MonitorDetails> monitors() const override { return screens; }
  base::Result<ScreenRect> cursor_position() const override { return pointer; }
  base::Result<framework::WindowDetails> window_details(std::string_view label) const override {
    framework::WindowDetails d;
    d.label = std::string(label);
    // Outer and inner are the same, as for a window without decorations. Each label gets this one
    // frame.
    d.outer = frame;
    d.inner = frame;
    d.scale_factor = scale;
    d.visible = label == "main";
    return d;
  }
  base::Status restore_window(std::string_view label, const framework::WindowRestore& r) override {
    // Moving or resizing another window is an error here, so the frame only ever records the
    // overlay.
    if (label != "dictation") return base::fail("not the overlay");
    // Size and position are optional and applied separately; a missing one leaves the frame's
    // values. Logical points become pixels, cut to whole numbers: x 1440 at scale 2 is 2880.
    if (r.size) frame.width = int(r.size->width * scale), frame.height = int(r.size->height * scale);
    if (r.position) frame.x = int(r.position->x * scale), frame.y = int(r.position->y * scale);
    return {};
  }
  // The user drags the overlay by (dx, dy) logical points.
  void drag(double dx, double dy) {
    // Nobody is told of the move, so the code under test can learn of it only by asking for the
    // window's details.
    frame.x += int(dx * scale);
    frame.y += int(dy * scale);
  }
};

// Each test gets an app, states and config directory of its own, so no anchor carries over. The
// app is declared last and therefore destroyed first, while the backend and paths it was given
// still exist.
class OverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.config_dir = dir_.path() / "config" / "dev.ambrel.desktop";
    app_ = std::make_unique<framework::App>(paths_, &backend_);
    app_->states().manage(std::make_shared<DictationOverlayState>(), "DictationOverlayState");
    app_->states().manage(std::make_shared<voice::DictationPlacement>(), "DictationPlacement");
    app_->states().manage(std::make_shared<voice::DictationActivity>(), "DictationActivity");
    // A screen without a name, hence the key "screen@1920x1200" in the tests below.
    backend_.screens = {monitor("", 0, 0, 1920, 1200)};
    backend_.pointer = {900, 600, 1, 1};
  }
  // The raw text, so that the order of keys can be checked; empty when the file does not exist.
  std::string anchors_file() {
    std::ifstream in(paths_.config_dir / "dictation-overlay-position.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  base::TempDir dir_;
  framework::AppPaths paths_;
  Screens backend_;
  std::unique_ptr<framework::App> app_;
};

TEST_F(OverlayTest, ShownCentredAboveTheBottomWithoutTakingTheFocus) {
  voice::show(*app_);
  // Centred: (1920 − 320) / 2 = 800. The top is the screen's height less the 160-point margin and
  // the overlay's own height: 1200 − 160 − 104 = 936.
  EXPECT_EQ(backend_.frame.x, 800);
  EXPECT_EQ(backend_.frame.y, 936);
  EXPECT_EQ(backend_.frame.width, 320);
  EXPECT_EQ(backend_.frame.height, 104);
  EXPECT_EQ(backend_.count("show dictation"), 1);
  EXPECT_EQ(backend_.count("focus dictation"), 0);
  EXPECT_TRUE(app_->state<DictationOverlayState>()->owns_activation());
  // The activity token is held for as long as the overlay is shown; hiding drops it.
  EXPECT_TRUE(app_->state<voice::DictationActivity>()->token.with_lock([](auto& t) { return bool(t); }));
}

TEST_F(OverlayTest, HeightIsClampedAndTheWidthStays) {
  voice::show(*app_);
  // Heights are kept within 72 and 420. With the bottom edge fixed at 1040, a height of 200 moves
  // the top to 840.
  for (auto [asked, got] : {std::pair{10.0, 72}, std::pair{1000.0, 420}, std::pair{200.0, 200}}) {
    voice::set_height(*app_, asked);
    EXPECT_EQ(backend_.frame.height, got) << asked;
    EXPECT_EQ(backend_.frame.width, 320) << asked;
    // The bottom edge stays 160 points above the screen's.
    EXPECT_EQ(backend_.frame.y + backend_.frame.height, 1200 - 160) << asked;
  }
}

TEST_F(OverlayTest, ADragOfThreePointsIsRememberedAndUsedAtTheNextShow) {
  voice::show(*app_);
  backend_.drag(3, 0);
  voice::hide(*app_);
  // The anchor is the centre and the bottom edge, not the corner, so it survives a change of
  // height: 800 + 3 + 320 / 2 = 963 and 936 + 104 = 1040.
  EXPECT_EQ(nlohmann::json::parse(anchors_file()),
            nlohmann::json::parse(R"({"screen@1920x1200":{"center_x":963,"bottom":1040}})"));
  // Comparing parsed JSON ignores key order, so the text is checked as well: offset 21 is right
  // behind the inner brace, which puts center_x before bottom and allows no spaces.
  EXPECT_EQ(anchors_file().find(R"("center_x")"), 21u) << anchors_file();
  EXPECT_EQ(voice::load_anchors(paths_), (voice::Anchors{{"screen@1920x1200", {963, 1040}}}));
  // Moved away, so that the next position must come from the anchor: 963 − 160 = 803.
  backend_.frame = {0, 0, 320, 96};
  voice::show(*app_);
  EXPECT_EQ(backend_.frame.x, 803);
  EXPECT_EQ(backend_.frame.y, 936);
}

TEST_F(OverlayTest, ADragOfTwoPointsIsNot) {
  // At scale 2, so that half points can be dragged.
  backend_.scale = 2;
  // 3840×2400 at scale 2 is 1920×1200 in points, so the logical position is again 800, or 1600
  // pixels.
  backend_.screens = {monitor("", 0, 0, 3840, 2400, 2)};
  backend_.pointer = {1800, 1200, 1, 1};
  voice::show(*app_);
  EXPECT_EQ(backend_.frame.x, 1600);
  // Two points each way, four pixels, are still within the tolerance: no file is written.
  backend_.drag(2, -2);
  voice::hide(*app_);
  EXPECT_FALSE(std::filesystem::exists(paths_.config_dir / "dictation-overlay-position.json"));
  voice::show(*app_);
  EXPECT_EQ(backend_.frame.x, 1600);
  // Five pixels, half a point past the tolerance. The centre becomes 802.5 + 160 = 962.5, so
  // anchors keep fractions.
  backend_.drag(2.5, 0);
  voice::set_height(*app_, 104);  // a resize remembers the drag first
  EXPECT_EQ(voice::load_anchors(paths_), (voice::Anchors{{"screen@1920x1200", {962.5, 1040}}}));
}

TEST_F(OverlayTest, TheScreenUnderThePointerAndItsOwnAnchor) {
  backend_.screens = {monitor("DP-1", 0, 0, 1920, 1200), monitor("HDMI-1", 1920, 0, 2560, 1440, 2)};
  // The pointer in the primary's units is at 2200; the second screen's logical rectangle
  // (1920 / 2 = 960, 1280 wide) holds it, the primary's does not.
  backend_.pointer = {2200, 100, 1, 1};
  backend_.scale = 2;
  voice::show(*app_);
  // Logical origin 960, size 1280×720: x = 960 + (1280 − 320)/2 = 1440, y = 720 − 104 − 160.
  EXPECT_EQ(backend_.frame.x, 1440 * 2);
  EXPECT_EQ(backend_.frame.y, 456 * 2);
  // A pointer no screen holds: the primary.
  backend_.scale = 1;
  backend_.pointer = {-50, -50, 1, 1};
  voice::show(*app_);
  EXPECT_EQ(backend_.frame.x, 800);
}

TEST(ScreenKeys, NameAndRoundedLogicalSize) {
  using voice::screen_key;
  // A screen without a name is called "screen".
  EXPECT_EQ(screen_key(monitor("", 0, 0, 1920, 1200)), "screen@1920x1200");
  // One name at two sizes, and the same screen at another scale, have keys of their own.
  EXPECT_EQ(screen_key(monitor("DP-1", 0, 0, 2560, 1440)), "DP-1@2560x1440");
  EXPECT_EQ(screen_key(monitor("DP-1", 0, 0, 1920, 1080)), "DP-1@1920x1080");
  // The size in the key is the logical one: 2560 / 2 by 1440 / 2.
  EXPECT_EQ(screen_key(monitor("DP-1", 0, 0, 2560, 1440, 2)), "DP-1@1280x720");
  // Halves away from zero: 1001 / 2 = 500.5 → 501; 1000.4 → 1000 (scale 1.5 of 1500.6).
  EXPECT_EQ(screen_key(monitor("x", 0, 0, 1001, 1001, 2)), "x@501x501");
}

TEST(Placement, AnchorsAreKeptOnTheScreen) {
  using voice::position_on;
  // An origin other than (0, 0) shows whether the screen's offset is added exactly once.
  const auto m = monitor("", 100, 50, 1000, 800);
  struct Case {
    std::optional<voice::Anchor> anchor;
    double w, h, x, y;
  } cases[] = {
      {std::nullopt, 320, 104, 100 + 340, 50 + 800 - 104 - 160},  // centred, not clamped
      {voice::Anchor{500, 400}, 320, 104, 100 + 340, 50 + 296},
      {voice::Anchor{10, 30}, 320, 104, 100, 50},                // pulled in at the top left
      {voice::Anchor{995, 900}, 320, 104, 100 + 680, 50 + 696},  // and at the bottom right
      {voice::Anchor{500, 400}, 1200, 900, 100, 50},             // larger than the screen
  };
  for (const auto& c : cases) {
    auto at = position_on(m, c.anchor, c.w, c.h, 160);
    EXPECT_EQ(at.x, c.x) << c.w;
    EXPECT_EQ(at.y, c.y) << c.w;
  }
}

TEST(Placement, ACorruptFileCountsAsEmpty) {
  using voice::parse_anchors;
  // One bad entry empties the whole result: a missing bottom, a string for a number or an array at
  // the top are all treated like text that is no JSON.
  EXPECT_TRUE(parse_anchors("not json").empty());
  EXPECT_TRUE(parse_anchors(R"({"a":{"center_x":1}})").empty());
  EXPECT_TRUE(parse_anchors(R"({"a":{"center_x":"1","bottom":2}})").empty());
  EXPECT_TRUE(parse_anchors("[]").empty());
  EXPECT_EQ(parse_anchors(R"({"a":{"center_x":1.5,"bottom":2}})").at("a"), (voice::Anchor{1.5, 2}));
}

TEST_F(OverlayTest, HidingOwnsTheActivationFor1500Milliseconds) {
  base::FakeClock clock;
  // The clock is replaced for the whole process and this one lives on the stack, so it has to be
  // taken out again before the test returns.
  base::set_clock_for_testing(&clock);
  auto* state = app_->state<DictationOverlayState>();
  EXPECT_FALSE(state->owns_activation());
  voice::show(*app_);
  voice::hide(*app_);
  EXPECT_EQ(backend_.count("hide dictation"), 1);
  EXPECT_FALSE(app_->state<voice::DictationActivity>()->token.with_lock([](auto& t) { return bool(t); }));
  // The time counts from the hide and its end is exclusive: still owned at 1499 ms, no longer at
  // 1500.
  clock.advance(std::chrono::milliseconds(1'499));
  EXPECT_TRUE(state->owns_activation());
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(state->owns_activation());
  base::set_clock_for_testing(nullptr);
}

}  // namespace
