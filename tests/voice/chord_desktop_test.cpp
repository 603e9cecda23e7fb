// Modifier-only chords on a private X server: keys pressed through XTest reach the listener
// as XI2 raw events, and the chord states come out of the installed dispatcher.
#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_backend.h"
#include "support/xvfb.h"
#include "voice/modifier_hotkey.h"

namespace {

using namespace std::chrono_literals;
using voice::Chord;

// What the dispatcher was handed, "action state" in order.
class Heard {
 public:
  void add(std::string line) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    }
    changed_.notify_all();
  }
  // Waits until `count` lines came (or `limit` passed) and answers them.
  std::vector<std::string> wait_for(std::size_t count, std::chrono::milliseconds limit = 3s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return lines_.size() >= count; });
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;  // guards lines_
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// XTest on a connection of the test's own.
class Keyboard {
 public:
  explicit Keyboard(const std::string& display) : conn_(xcb_connect(display.c_str(), nullptr)) {
    const auto* setup = xcb_get_setup(conn_);
    first_ = setup->min_keycode;
    const int count = setup->max_keycode - first_ + 1;
    auto* reply =
        xcb_get_keyboard_mapping_reply(conn_, xcb_get_keyboard_mapping(conn_, first_, std::uint8_t(count)), nullptr);
    per_ = reply->keysyms_per_keycode;
    const auto* syms = xcb_get_keyboard_mapping_keysyms(reply);
    syms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
    std::free(reply);
  }
  ~Keyboard() { xcb_disconnect(conn_); }
  void press(xcb_keysym_t sym) { fake(XCB_KEY_PRESS, sym); }
  void release(xcb_keysym_t sym) { fake(XCB_KEY_RELEASE, sym); }

 private:
  void fake(std::uint8_t type, xcb_keysym_t sym) {
    xcb_keycode_t code = 0;
    for (std::size_t i = 0; i < syms_.size(); i += per_)
      if (syms_[i] == sym) code = xcb_keycode_t(first_ + i / per_);
    ASSERT_NE(code, 0) << sym;
    xcb_test_fake_input(conn_, type, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
  }
  xcb_connection_t* conn_;
  xcb_keycode_t first_ = 0;
  int per_ = 1;
  std::vector<xcb_keysym_t> syms_;
};

class ChordDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test_support::XvfbDisplay::get().ok()) << "no Xvfb";
    app_ = std::make_unique<framework::App>(framework::AppPaths{}, &backend_);
    app_->states().manage(std::make_shared<voice::ModifierHotkeys>(), "ModifierHotkeys");
    voice::install_dispatcher([this](framework::App&, std::string_view action, std::string_view state) {
      heard_.add(std::string(action) + " " + std::string(state));
    });
    keys_ = std::make_unique<Keyboard>(test_support::XvfbDisplay::get().name());
    ASSERT_TRUE(voice::bind(*app_, "dictation", Chord{voice::kCommand | voice::kAlt}));
  }
  void TearDown() override {
    if (app_) voice::unbind(*app_, "dictation");
    voice::install_dispatcher(nullptr);
  }
  // Nothing more arrives for a while.
  void expect_quiet(std::size_t have) { EXPECT_EQ(heard_.wait_for(have + 1, 500ms).size(), have); }

  test_support::FakeBackend backend_;
  std::unique_ptr<framework::App> app_;
  Heard heard_;
  std::unique_ptr<Keyboard> keys_;
};

TEST_F(ChordDesktopTest, ATapIsTapped) {
  keys_->press(XK_Super_L);
  keys_->press(XK_Alt_L);
  keys_->release(XK_Alt_L);
  keys_->release(XK_Super_L);
  EXPECT_EQ(heard_.wait_for(1), std::vector<std::string>{"dictation tapped"});
  expect_quiet(1);
}

TEST_F(ChordDesktopTest, HeldIsPressedThenReleased) {
  keys_->press(XK_Alt_L);
  keys_->press(XK_Super_L);
  EXPECT_EQ(heard_.wait_for(1), std::vector<std::string>{"dictation pressed"});
  keys_->release(XK_Super_L);
  EXPECT_EQ(heard_.wait_for(2), (std::vector<std::string>{"dictation pressed", "dictation released"}));
  keys_->release(XK_Alt_L);
  expect_quiet(2);
}

TEST_F(ChordDesktopTest, ShiftWhileHeldCancels) {
  keys_->press(XK_Super_L);
  keys_->press(XK_Alt_L);
  EXPECT_EQ(heard_.wait_for(1), std::vector<std::string>{"dictation pressed"});
  keys_->press(XK_Shift_L);
  EXPECT_EQ(heard_.wait_for(2), (std::vector<std::string>{"dictation pressed", "dictation cancelled"}));
  keys_->release(XK_Shift_L);
  keys_->release(XK_Alt_L);
  keys_->release(XK_Super_L);
  expect_quiet(2);
}

TEST_F(ChordDesktopTest, ALetterWhilePendingGivesNothing) {
  keys_->press(XK_Super_L);
  keys_->press(XK_Alt_L);
  keys_->press(XK_a);
  keys_->release(XK_a);
  expect_quiet(0);
  keys_->release(XK_Alt_L);
  keys_->release(XK_Super_L);
  expect_quiet(0);
}

TEST_F(ChordDesktopTest, TheWebViewsModifiersCountToo) {
  voice::webview_input(*app_, false, voice::kCommand | voice::kAlt);
  voice::webview_input(*app_, false, 0);
  EXPECT_EQ(heard_.wait_for(1), std::vector<std::string>{"dictation tapped"});
}

TEST_F(ChordDesktopTest, SilentOnceUnbound) {
  voice::unbind(*app_, "dictation");
  keys_->press(XK_Super_L);
  keys_->press(XK_Alt_L);
  keys_->release(XK_Alt_L);
  keys_->release(XK_Super_L);
  voice::webview_input(*app_, false, voice::kCommand | voice::kAlt);
  voice::webview_input(*app_, false, 0);
  expect_quiet(0);
  // Bound again, the chord fires again.
  ASSERT_TRUE(voice::bind(*app_, "dictation", Chord{voice::kCommand | voice::kAlt}));
  keys_->press(XK_Super_L);
  keys_->press(XK_Alt_L);
  keys_->release(XK_Alt_L);
  keys_->release(XK_Super_L);
  EXPECT_EQ(heard_.wait_for(1), std::vector<std::string>{"dictation tapped"});
}

TEST(ChordRefusals, TheirTexts) {
  EXPECT_EQ(voice::route("other", "Super+Alt").error(),
            "Shortcut 'Super+Alt' needs a regular key in addition to the modifiers.");
  EXPECT_EQ(voice::route("dictation", "Ctrl+Alt").error(),
            "Shortcut 'Ctrl+Alt' needs Win/Cmd plus at least one more modifier key.");
  test_support::FakeBackend backend;
  framework::App app(framework::AppPaths{}, &backend);
  EXPECT_EQ(voice::bind(app, "dictation", Chord{voice::kCommand | voice::kAlt}).error(),
            "Shortcut-Registry ist noch nicht bereit.");
}

}  // namespace
