// The pure parts of the computer-use layers: key-combination texts, screenshot points, the
// picture size, the element walk over a made-up tree and its text, the posting marker.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "base/temp_home.h"
#include "platform/desktop_permissions/desktop_permissions.h"
#include "support/scoped_env.h"
#include "support/wait_until.h"
#include "platform/accessibility/elements.h"
#include "platform/desktop_apps/desktop_apps.h"
#include "platform/input_watcher/input_watcher.h"
#include "platform/screen_capture/screen_capture.h"
#include "platform/synthetic_input/synthetic_input.h"

namespace {

using namespace std::chrono_literals;
using platform::accessibility::ElementLine;
using platform::accessibility::ElementPtr;
using platform::desktop_apps::Frame;
using platform::synthetic_input::KeyCombo;

TEST(KeyComboTest, ReadsTheModelsSpellings) {
  struct Case {
    const char* text;
    KeyCombo want;
  };
  // After the key come four flags in the order Cmd, Shift, Alt, Ctrl. German and English names and
  // the Mac symbols mix freely, case and spaces do not matter, and a repeated modifier does no
  // harm. Empty parts are dropped, so "a++" is just "a". "Rücktaste" becomes "delete" and "Entf"
  // becomes "forwarddelete".
  const Case cases[] = {
      {"Cmd + Shift + 4", {"4", true, true, false, false}},
      {"Strg+Alt+Entf", {"forwarddelete", false, false, true, true}},
      {"enter", {"return", false, false, false, false}},
      {"⌘+⇧+z", {"z", true, true, false, false}},
      {"a++", {"a", false, false, false, false}},
      {"ctrl+ctrl+Rücktaste", {"delete", false, false, false, true}},
      {"Wahl+Leertaste", {"space", false, false, true, false}},
      {"meta+ARROWUP", {"up", true, false, false, false}},
      {"umschalt+F12", {"f12", false, true, false, false}},
  };
  for (const auto& c : cases) {
    auto got = platform::synthetic_input::parse_key_combo(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(KeyComboTest, RefusesWhatNamesNoKey) {
  // Since empty parts are dropped, the last part left is the key: in "cmd+" that is "cmd", which
  // names none. Modifiers are checked before the key, so "foo+bar" complains about "foo". Messages
  // show the name in lower case.
  const std::pair<const char*, const char*> cases[] = {
      {"", "Leere Tastenkombination."},
      {"+", "Leere Tastenkombination."},
      {"cmd+", "Unbekannte Taste: cmd"},
      {"foo+a", "Unbekannter Modifikator: foo"},
      {"foo+bar", "Unbekannter Modifikator: foo"},
      {"Hyper+a", "Unbekannter Modifikator: hyper"},
      {"ctrl+F13", "Unbekannte Taste: f13"},
  };
  for (const auto& [text, error] : cases) {
    auto got = platform::synthetic_input::parse_key_combo(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), error) << text;
  }
}

// Takes the names that the combination parser produces: "delete" is therefore Backspace and
// "forwarddelete" the Delete key. Capitals find nothing because the parser has already lowered
// them.
TEST(KeyComboTest, KeyNamesBecomeXKeySymbols) {
  using platform::synthetic_input::key_code;
  EXPECT_EQ(key_code("delete"), XK_BackSpace);
  EXPECT_EQ(key_code("forwarddelete"), XK_Delete);
  EXPECT_EQ(key_code("return"), XK_Return);
  EXPECT_EQ(key_code("pageup"), XK_Prior);
  EXPECT_EQ(key_code("a"), XK_a);
  EXPECT_EQ(key_code("4"), XK_4);
  EXPECT_EQ(key_code("`"), XK_grave);
  EXPECT_EQ(key_code("\\"), XK_backslash);
  EXPECT_EQ(key_code("A"), std::nullopt);  // case-sensitive
  EXPECT_EQ(key_code("f13"), std::nullopt);
  EXPECT_EQ(key_code("+"), std::nullopt);
}

// Each axis is offset + pixel × window size / picture size: x = 100 + 640 × 800 / 1280 = 500 and y
// = 50 + 480 × 600 / 960 = 350. The far edge still counts as inside, anything beyond it is
// refused, and so is a picture of width 0, which would divide by zero.
TEST(ScreenPointTest, MapsPixelsOfTheLastPictureOntoTheWindow) {
  using platform::synthetic_input::image_point_to_screen;
  const Frame window{100, 50, 800, 600};
  EXPECT_EQ(image_point_to_screen(window, 1280, 960, 0, 0), std::pair(100.0, 50.0));
  EXPECT_EQ(image_point_to_screen(window, 1280, 960, 1280, 960), std::pair(900.0, 650.0));
  EXPECT_EQ(image_point_to_screen(window, 1280, 960, 640, 480), std::pair(500.0, 350.0));
  EXPECT_EQ(image_point_to_screen(window, 1280, 960, 1280.5, 0), std::nullopt);
  EXPECT_EQ(image_point_to_screen(window, 1280, 960, -0.1, 0), std::nullopt);
  EXPECT_EQ(image_point_to_screen(window, 0, 960, 0, 0), std::nullopt);
}

// 800×600 doubles to 1600×1200 and shrinks to 1280×960, while 500×300 stays at its double,
// 1000×600. 2000×100 becomes 4000×200 and then 1280×64. An empty window still gives 1×1, so no
// side is ever 0 here.
TEST(PictureSizeTest, TwiceTheWindowWithTheLongerSideAtMost1280) {
  using platform::screen_capture::picture_size;
  using Size = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(picture_size({0, 0, 800, 600}), Size(1280, 960));
  EXPECT_EQ(picture_size({0, 0, 500, 300}), Size(1000, 600));
  EXPECT_EQ(picture_size({0, 0, 2000, 100}), Size(1280, 64));
  EXPECT_EQ(picture_size({0, 0, 0, 0}), Size(1, 1));
  EXPECT_EQ(picture_size({0, 0, 1920, 1080}), Size(1280, 720));
}

// The limit counts characters, not bytes, and includes the ellipsis: 130 letters become 119 plus
// "…". Text that exactly fits is left alone. With limit 0 a non-empty text still yields the
// ellipsis, but an empty one stays empty.
TEST(ClipTest, JoinsWhiteSpaceAndCutsWithAnEllipsis) {
  using platform::accessibility::clip;
  EXPECT_EQ(clip("  zwei\n   Wörter\t", 120), "zwei Wörter");
  EXPECT_EQ(clip(std::string(130, 'x'), 120), std::string(119, 'x') + "…");
  EXPECT_EQ(clip(std::string(120, 'x'), 120), std::string(120, 'x'));
  EXPECT_EQ(clip("äöü", 2), "ä…");
  EXPECT_EQ(clip("a", 0), "…");
  EXPECT_EQ(clip("", 0), "");
  EXPECT_EQ(clip("a\u00a0b", 10), "a b");  // no-break space is white space too
}

TEST(FormatElementsTest, NumbersEachLine) {
  const std::vector<ElementLine> lines = {
      {"AXButton", "OK", std::nullopt, false, false},
      {"AXTextField", "Betreff", "Senden", false, true},
      {"AXTextField", "Passwort", "geheim", true, false},
      {"AXButton", " ", "", false, false},
      {"AXAXStaticText", "Sag \"Hallo\"", std::nullopt, false, false},
      {"AXTextField", "Name", "Name", false, false},
      {"AX", "", "x", false, false},
  };
  EXPECT_EQ(platform::accessibility::format_elements(lines),
            "[0] Button \"OK\"\n"
            "[1] TextField \"Betreff\" = \"Senden\" (focused)\n"
            "[2] TextField \"Passwort\" (password field)\n"
            "[3] Button\n"
            "[4] StaticText \"Sag 'Hallo'\"\n"
            "[5] TextField \"Name\"\n"
            "[6]  = \"x\"");
  EXPECT_EQ(platform::accessibility::format_elements({}), "");
}

// A control of a made-up tree.
class FakeElement : public platform::accessibility::Element {
 public:
  FakeElement(std::string role, std::string label, std::optional<Frame> frame, std::optional<std::string> value = {},
              bool secure = false)
      : role_(std::move(role)), label_(std::move(label)), frame_(frame), value_(std::move(value)), secure_(secure) {}
  std::string role() const override { return role_; }
  std::string label() const override { return label_; }
  std::optional<std::string> value() const override { return value_; }
  bool secure() const override { return secure_; }
  bool focused() const override { return false; }
  std::optional<Frame> frame() const override { return frame_; }
  std::vector<ElementPtr> children() const override { return children_; }
  bool focus() override { return false; }
  bool perform(platform::accessibility::ElementAction) override { return false; }
  bool replace_selection(std::string_view) override { return false; }
  // Public, so that a test can link the tree after its nodes are made.
  std::vector<ElementPtr> children_;

 private:
  std::string role_, label_;
  std::optional<Frame> frame_;
  std::optional<std::string> value_;
  bool secure_;
};

// The roles worth a line of their own. Groups and windows are not among them, but the walk still
// goes through them.
bool listed(std::string_view role) {
  return role == "AXButton" || role == "AXTextField" || role == "AXStaticText" || role == "AXHeading";
}

// Returns the concrete type and not ElementPtr, so that callers can reach children_.
std::shared_ptr<FakeElement> node(std::string role, std::string label, std::optional<Frame> frame,
                                  std::optional<std::string> value = {}, bool secure = false) {
  return std::make_shared<FakeElement>(std::move(role), std::move(label), frame, std::move(value), secure);
}

// The group is not listed but its children are, before its siblings. An unlabelled button is kept,
// a static text with a blank label is not. "Halb" overlaps the window by half a unit and stays;
// "Flach" has width 0 and goes.
TEST(CollectElementsTest, WalksVisibleControlsInDocumentOrder) {
  const Frame window{0, 0, 100, 100};
  auto root = node("AXWindow", "Fenster", window);
  auto group = node("AXGroup", "", Frame{0, 0, 50, 50});
  group->children_ = {node("AXButton", "Eins", Frame{1, 1, 10, 10}), node("AXButton", "", Frame{1, 20, 10, 10})};
  auto outside = node("AXGroup", "", Frame{100, 0, 10, 10});  // touches the right edge only
  // Without a frame this button would count as visible on its own; it is left out because the walk
  // does not enter its off-window parent.
  outside->children_ = {node("AXButton", "Versteckt", std::nullopt)};
  auto partly = node("AXButton", "Halb", Frame{99.5, 0, 10, 10});
  auto empty_label = node("AXStaticText", "  ", Frame{2, 60, 5, 5});
  auto heading = node("AXHeading", "Titel", Frame{2, 70, 5, 5}, "Wert");
  auto secret = node("AXTextField", "Passwort", Frame{2, 80, 5, 5}, "geheim", true);
  auto flat = node("AXButton", "Flach", Frame{2, 90, 0, 5});
  root->children_ = {group, outside, partly, empty_label, heading, secret, flat};
  auto got = platform::accessibility::collect_elements(root, window, listed);
  std::vector<std::string> labels;
  for (const auto& l : got.lines) labels.push_back(l.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Eins", "", "Halb", "Titel", "Passwort"}));
  // Lines and handles run in parallel: index 2 is "Halb" in both, so a line's number finds its
  // control.
  ASSERT_EQ(got.handles.size(), got.lines.size());
  EXPECT_EQ(got.handles[2].frame, (Frame{99.5, 0, 10, 10}));
  EXPECT_EQ(got.lines[3].value, std::nullopt);  // a heading shows no value
  EXPECT_EQ(got.lines[4].value, std::nullopt);  // nor does a password field
  EXPECT_TRUE(got.lines[4].secure);
}

TEST(CollectElementsTest, StopsAt350KeptAndBelowDepth40) {
  const Frame window{0, 0, 1000, 1000};
  auto root = node("AXWindow", "", window);
  for (int i = 0; i < 400; ++i) root->children_.push_back(node("AXButton", "B" + std::to_string(i), std::nullopt));
  auto got = platform::accessibility::collect_elements(root, window, listed);
  // The cap keeps the first 350 in order, B0 to B349, and the rest are dropped without an error.
  ASSERT_EQ(got.lines.size(), 350u);
  EXPECT_EQ(got.lines.back().label, "B349");

  // A chain 45 deep: the element at depth 40 is examined, its children are not.
  auto top = node("AXGroup", "", std::nullopt);
  auto at = top;
  // `top` is depth 0 and is a group, so D1 to D40 give exactly 40 lines.
  for (int depth = 1; depth <= 45; ++depth) {
    auto next = node("AXButton", "D" + std::to_string(depth), std::nullopt);
    at->children_ = {next};
    at = next;
  }
  auto deep = platform::accessibility::collect_elements(top, window, listed);
  ASSERT_EQ(deep.lines.size(), 40u);
  EXPECT_EQ(deep.lines.back().label, "D40");
}

TEST(PostingMarkerTest, CoversPostingAnd250MillisecondsAfter) {
  base::FakeClock clock;
  // The marker is made only after the fake clock is in place, so the test alone moves its time.
  base::set_clock_for_testing(&clock);
  platform::synthetic_input::PostingMarker marker;
  EXPECT_FALSE(marker.covers(clock.steady_now()));
  marker.begin();
  clock.advance(5s);
  // While posting goes on there is no time limit; the 250 ms start only at end().
  EXPECT_TRUE(marker.covers(clock.steady_now()));
  marker.end();
  const auto ended = clock.steady_now();
  // The bound is inclusive: 250 ms after the end is covered, 251 ms is not.
  EXPECT_TRUE(marker.covers(ended + 250ms));
  EXPECT_FALSE(marker.covers(ended + 251ms));
  // The clock is a local, so the global pointer to it must be cleared before it goes.
  base::set_clock_for_testing(nullptr);
}

}  // namespace

namespace {

// A program without a display of its own (the headless core) operates nothing, even when the
// environment names one.
TEST(NoDisplayTest, EveryLayerRefusesAnEmptyDisplayName) {
  // All four layers must give the same message, so a caller sees one reason whichever it opens
  // first.
  EXPECT_EQ(platform::desktop_apps::Desktop::open("").error(), "no X display");
  EXPECT_EQ(platform::screen_capture::WindowCapturer::open("").error(), "no X display");
  EXPECT_EQ(platform::synthetic_input::Input::open("", nullptr, nullptr).error(), "no X display");
  EXPECT_EQ(platform::input_watcher::InputWatcher::start("", [](const auto&) {}).error(), "no X display");
}

}  // namespace

namespace {

// A settings program on PATH that notes what it was asked to show.
TEST(SettingsPaneTest, StartsTheDesktopsSettingsOnThePage) {
  base::TempDir dir;
  const auto noted = dir.path() / "asked";
  const auto program = dir.path() / "gnome-control-center";
  // The temporary stream closes at the end of this statement; Linux refuses to execute a file that
  // is still open for writing. The script appends, so two runs do not erase each other's line.
  std::ofstream(program) << "#!/bin/sh\necho \"$@\" >> '" << noted.string() << "'\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  // PATH holds only this directory, so an installed settings program cannot be started by
  // accident. The script still works, since /bin/sh is an absolute path and echo is built into the
  // shell.
  test_support::ScopedEnv path("PATH", dir.path().c_str());
  using platform::desktop_permissions::Pane;
  ASSERT_TRUE(platform::desktop_permissions::open_settings_pane(Pane::kAccessibility));
  ASSERT_TRUE(platform::desktop_permissions::open_settings_pane(Pane::kPrivacy));
  std::string text;
  (void)test_support::wait_until([&] {
    // Opened afresh on each try, because the programs may write after an earlier look.
    std::ifstream in(noted);
    text.assign(std::istreambuf_iterator<char>(in), {});
    // Waits for the length of both lines together, which is the same in either order.
    return text.size() >= std::string("universal-access\nprivacy\n").size();
  });
  // Detached: each started on its own, in either order.
  EXPECT_TRUE(text == "universal-access\nprivacy\n" || text == "privacy\nuniversal-access\n") << text;

  // With the program gone, PATH has no match left and the failed start must reach the caller as an
  // error.
  std::filesystem::remove(program);
  auto missing = platform::desktop_permissions::open_settings_pane(Pane::kPrivacy);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
