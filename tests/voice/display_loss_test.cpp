// When the desktop fails us: a display without XTest cannot take a paste, and a display that
// goes away ends the chord listener with the event the front end waits for. Each case runs on
// an X server of its own, made GTK's default display for the while.
#include <gtk/gtk.h>

#include <future>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "support/fake_backend.h"
#include "support/xvfb.h"
#include "voice/modifier_hotkey.h"
#include "voice/text_injection.h"

namespace {

using namespace std::chrono_literals;

// A second X server, GTK's default display until `leave`.
class OtherDisplay {
 public:
  explicit OtherDisplay(std::vector<std::string> extra) : server_(start(std::move(extra))) {
    if (!server_->ready()) return;
    name_ = ":" + server_->line();
    previous_ = gdk_display_get_default();
    display_ = gdk_display_open(name_.c_str());
    if (display_) gdk_display_manager_set_default_display(gdk_display_manager_get(), display_);
  }
  ~OtherDisplay() { leave(); }
  bool ok() const { return display_ != nullptr; }
  const std::string& name() const { return name_; }

  // GTK goes back to the display it had and lets go of this one, which then may die.
  void leave() {
    if (!display_) return;
    if (previous_) gdk_display_manager_set_default_display(gdk_display_manager_get(), previous_);
    gdk_display_close(display_);
    display_ = nullptr;
  }
  // The server ends; GTK must have left it first.
  void kill() {
    leave();
    server_.reset();
  }

 private:
  static std::unique_ptr<test_support::LineChild> start(std::vector<std::string> extra) {
    std::vector<std::string> argv{"Xvfb", "-displayfd", "{fd}", "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<test_support::LineChild>(std::move(argv));
  }
  std::unique_ptr<test_support::LineChild> server_;
  std::string name_;
  GdkDisplay* previous_ = nullptr;
  GdkDisplay* display_ = nullptr;
};

TEST(DisplayWithoutXTest, APasteIsRefusedAndTheTextStaysOnTheClipboard) {
  ASSERT_TRUE(test_support::XvfbDisplay::get().ok()) << "no Xvfb";
  OtherDisplay bare({"-extension", "XTEST"});
  ASSERT_TRUE(bare.ok()) << "no second Xvfb";
  test_support::FakeBackend backend({"main"}, test_support::FakeBackend::Shown::kYes,
                                    test_support::FakeBackend::Posting::kMainLoop);
  framework::App app(framework::AppPaths{}, &backend);
  auto done = std::async(std::launch::async, [&] { return voice::paste_text(app, "Hallo", true); });
  test_support::pump_until([&] { return done.wait_for(0s) == std::future_status::ready; }, 30);
  auto pasted = done.get();
  ASSERT_FALSE(pasted);
  EXPECT_EQ(pasted.error(), "accessibility_denied");
  // The user pastes by hand.
  EXPECT_EQ(
      test_support::shell_output_pumping("xclip -display " + bare.name() + " -selection clipboard -o 2>/dev/null"),
      "Hallo");
}

TEST(DisplayLost, TheChordListenerStopsWithItsEvent) {
  ASSERT_TRUE(test_support::XvfbDisplay::get().ok()) << "no Xvfb";
  OtherDisplay lost({});
  ASSERT_TRUE(lost.ok()) << "no second Xvfb";
  test_support::FakeBackend backend;
  framework::App app(framework::AppPaths{}, &backend);
  app.states().manage(std::make_shared<voice::ModifierHotkeys>(), "ModifierHotkeys");
  const voice::Chord chord{voice::kCommand | voice::kAlt};
  ASSERT_TRUE(voice::bind(app, "dictation", chord));
  testing::internal::CaptureStderr();
  lost.kill();
  auto stopped = [&] {
    for (const auto& e : backend.emitted())
      if (e.event == "modifier-hotkey-stopped") return std::optional(e.payload);
    return std::optional<std::string>();
  };
  test_support::pump_until([&] { return stopped().has_value(); }, 30);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(stopped());
  EXPECT_EQ(*stopped(), R"({"reason":"Shortcut listener stopped: X server connection lost"})");
  EXPECT_NE(err.find("modifier hotkey listener stopped: Shortcut listener stopped: X server connection lost\n"),
            std::string::npos)
      << err;
  // The next bind starts a listener on the display there is now.
  EXPECT_TRUE(voice::bind(app, "dictation", chord));
  voice::unbind(app, "dictation");
}

}  // namespace
