// The app in front and pasting into it, on a private desktop (Xvfb, openbox, a GTK program):
// the app is named, "Hallo" lands in its field through Ctrl+V, and the clipboard comes back
// only while it still holds the dictated text.
#include <gtk/gtk.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "platform/clipboard/clipboard.h"
#include "support/platform/desktop/desktop_session.h"
#include "support/fake_backend.h"
#include "support/xvfb.h"
#include "voice/internal/desktop_link.h"
#include "voice/frontmost_app.h"
#include "voice/text_injection.h"

namespace {

using namespace std::chrono_literals;
using cu_test::AppProcess;
using cu_test::DesktopSession;

// Our own windows: "main" visible and focused as the window system says.
class OwnWindows : public test_support::FakeBackend {
 public:
  OwnWindows() : FakeBackend({"main", "dictation"}, Shown::kYes, Posting::kMainLoop) {}
  bool main_focused = false;
  base::Result<framework::WindowDetails> window_details(std::string_view label) const override {
    framework::WindowDetails d;
    d.label = std::string(label);
    d.visible = true;
    d.focused = label == "dictation" || (label == "main" && main_focused);
    return d;
  }
};

void pump_for(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  test_support::pump_until([&] { return std::chrono::steady_clock::now() >= end; }, 10);
}

// The program's lines up to `want`, read while our loop serves the clipboard the program asks for.
std::vector<std::string> lines_until(cu_test::Child& out, const std::string& want) {
  std::vector<std::string> seen;
  test_support::pump_until(
      [&] {
        while (auto l = out.line(0ms)) {
          seen.push_back(*l);
          if (*l == want) return true;
        }
        return false;
      },
      30);
  return seen;
}

std::string clipboard() { return test_support::shell_output_pumping("xclip -selection clipboard -o 2>/dev/null"); }
void copy_by_hand(const std::string& text) {
  // xclip keeps serving it from the background until someone else takes the clipboard.
  ASSERT_EQ(std::system(("printf %s '" + text + "' | xclip -selection clipboard -i").c_str()), 0);
  test_support::pump_until([&] { return clipboard() == text; }, 20);
}
class PasteDesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& session = DesktopSession::get();
    if (!session.ok()) return;
    session.write_desktop_file("org.example.Notes", "Name=Notizblock\nExec=true\n");
    // No accessibility bridge: nothing here reads controls, and its key snooping only slows keys.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ready_ = gtk_init_check(nullptr, nullptr);
  }
  void SetUp() override {
    ASSERT_TRUE(DesktopSession::get().ok() && ready_) << "no desktop";
    app_ = std::make_unique<framework::App>(framework::AppPaths{}, &backend_);
  }
  // Pastes on a worker, as the command does, while the loop runs.
  base::Status paste(const std::string& text, bool restore) {
    auto done = std::async(std::launch::async, [&] { return voice::paste_text(*app_, text, restore); });
    test_support::pump_until([&] { return done.wait_for(0s) == std::future_status::ready; }, 20);
    return done.get();
  }

  // A program on the desktop, started and brought to the front; null when that failed.
  static std::unique_ptr<AppProcess> in_front(std::vector<std::string> args) {
    auto app = std::make_unique<AppProcess>(std::move(args));
    auto desktop = voice::desktop();
    if (!app->ok() || !desktop || !desktop->activate(app->window(), 2s)) return nullptr;
    return app;
  }

  static inline bool ready_ = false;
  OwnWindows backend_;
  std::unique_ptr<framework::App> app_;
};

TEST_F(PasteDesktopTest, TheAppInFrontIsNamed) {
  AppProcess notes({"fixture", "--app-id", "org.example.Notes", "--title", "Notizen"});
  ASSERT_TRUE(notes.ok());
  auto desktop = voice::desktop();
  ASSERT_TRUE(desktop);
  ASSERT_TRUE(desktop->activate(notes.window(), 2s));
  const auto info = voice::frontmost_app_info(*app_);
  EXPECT_EQ(info.json(), R"({"name":"Notizblock","bundleId":"org.example.Notes"})");
  EXPECT_EQ(voice::current_target(), voice::Target(voice::OtherApp{notes.pid()}));
}

TEST_F(PasteDesktopTest, PastedIntoTheAppInFrontAndTheClipboardPutBack) {
  // Pasted into the program in front (one that prints its keys), and the earlier text back
  // 400 ms later.
  auto keys = in_front({"plain", "--wmclass", "Keys", "--title", "Tasten"});
  ASSERT_TRUE(keys);
  keys->output().drain(100ms);
  copy_by_hand("alt");
  auto pasted = paste("Hallo", true);
  ASSERT_TRUE(pasted) << pasted.error();
  EXPECT_EQ(clipboard(), "Hallo");
  // Ctrl+V reached the program in front.
  const auto seen = keys->output().drain(1000ms);
  EXPECT_EQ(seen, (std::vector<std::string>{"key Control_L", "key v", "char v"}));
  EXPECT_TRUE(test_support::pump_until([] { return clipboard() == "alt"; }, 20)) << clipboard();

  // Not restored when asked not to.
  ASSERT_TRUE(paste("Welt", false));
  pump_for(600ms);  // past the restore's time: a wrong restore announces itself nowhere
  EXPECT_EQ(clipboard(), "Welt");

  // What the user copied in the meantime stays.
  copy_by_hand("alt");
  ASSERT_TRUE(paste("Hallo", true));
  copy_by_hand("neu");
  pump_for(600ms);  // past the restore's time: a wrong restore announces itself nowhere
  EXPECT_EQ(clipboard(), "neu");

  // An empty text touches nothing.
  ASSERT_TRUE(paste("", true));
  EXPECT_EQ(clipboard(), "neu");
}

TEST_F(PasteDesktopTest, PastedIntoATextFieldWithTheClipboardBackAfter400ms) {
  // The field "Betreff" holds "Senden" and has the focus, the cursor at its end.
  auto editor = in_front({"fixture", "--app-id", "org.example.Editor", "--title", "Editor"});
  ASSERT_TRUE(editor);
  copy_by_hand("alt");
  // The write-back waits for the clock, so a slow field still gets the dictated text.
  base::FakeClock clock;
  base::set_clock_for_testing(&clock);
  auto pasted = paste("Hallo", true);
  const auto seen = lines_until(editor->output(), "text Betreff SendenHallo");
  EXPECT_EQ(seen, (std::vector<std::string>{"key Control_L", "key v", "text Betreff SendenHallo"}));
  EXPECT_EQ(clipboard(), "Hallo");
  clock.advance(399ms);
  pump_for(100ms);
  EXPECT_EQ(clipboard(), "Hallo");
  clock.advance(1ms);
  test_support::pump_until([] { return clipboard() == "alt"; }, 30);
  base::set_clock_for_testing(nullptr);
  ASSERT_TRUE(pasted) << pasted.error();
  EXPECT_EQ(clipboard(), "alt");
  // Control is up again: the next key is typed, not a shortcut.
  auto input = voice::input();
  ASSERT_TRUE(input);
  ASSERT_TRUE((*input)->press_keys_in_front({.key = "a"}));
  EXPECT_EQ(lines_until(editor->output(), "text Betreff SendenHalloa"),
            (std::vector<std::string>{"key a", "text Betreff SendenHalloa"}));
}

TEST_F(PasteDesktopTest, RestoringActivatesTheAppAgainAndOurOwnWindow) {
  AppProcess notes({"fixture", "--app-id", "org.example.Notes", "--title", "Notizen"});
  AppProcess other({"cover", "--title", "Anderes"});
  ASSERT_TRUE(notes.ok() && other.ok());
  auto desktop = voice::desktop();
  ASSERT_TRUE(desktop->activate(notes.window(), 2s));
  (void)voice::frontmost_app_info(*app_);
  ASSERT_TRUE(desktop->activate(other.window(), 2s));
  voice::restore_frontmost_app(*app_);
  EXPECT_EQ(desktop->frontmost_pid(), notes.pid());

  // Ourselves in front: the visible, focused window other than the overlay.
  GtkWidget* own = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(own);
  test_support::pump_until([&] { return desktop->frontmost_pid() == ::getpid(); }, 5);
  ASSERT_EQ(desktop->frontmost_pid(), ::getpid());
  backend_.main_focused = false;
  EXPECT_EQ(voice::frontmost_app_info(*app_).json(), R"({"name":"Ambrel","bundleId":"dev.ambrel.desktop"})");
  EXPECT_EQ(voice::current_target(), std::nullopt);
  backend_.main_focused = true;
  (void)voice::frontmost_app_info(*app_);
  EXPECT_EQ(voice::current_target(), voice::Target(voice::OwnWindow{"main"}));
  voice::restore_frontmost_app(*app_);
  EXPECT_EQ(backend_.count("focus main"), 1);
  gtk_widget_destroy(own);
}

}  // namespace
