// The computer-use layers against a real desktop: Xvfb with openbox, the accessibility bus,
// GTK programs as the applications operated, XTest and XI2 from the X server itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/base64.h"
#include "base/clock.h"
#include "platform/accessibility/elements.h"
#include "platform/desktop_apps/desktop_apps.h"
#include "platform/desktop_permissions/desktop_permissions.h"
#include "platform/input_watcher/input_watcher.h"
#include "platform/screen_capture/screen_capture.h"
#include "platform/synthetic_input/synthetic_input.h"
#include "platform/desktop/desktop_session.h"

namespace {

using namespace std::chrono_literals;
using cu_test::AppProcess;
using cu_test::DesktopSession;
using platform::desktop_apps::Desktop;
using platform::desktop_apps::RunningApp;

// The roles the policy lists as operable.
[[maybe_unused]] bool listed(std::string_view role) {
  static constexpr std::array<std::string_view, 23> kListed = {
      "AXButton",   "AXTextField",  "AXTextArea",  "AXSearchField", "AXCheckBox",         "AXRadioButton",
      "AXPopUpButton", "AXComboBox", "AXMenuButton", "AXMenuItem",  "AXLink",             "AXTab",
      "AXSlider",   "AXIncrementor", "AXColorWell", "AXDateField",  "AXSegmentedControl", "AXDisclosureTriangle",
      "AXCell",     "AXRow",        "AXImage",     "AXStaticText",  "AXHeading"};
  return std::ranges::find(kListed, role) != kListed.end();
}

class CuLayersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The session is one object shared by the tests of this program, so windows and desktop files
    // belong to a common desktop. A failed assertion here skips the test body, which relies on
    // desktop_ being set.
    ASSERT_TRUE(DesktopSession::get().ok()) << "Xvfb, the session bus or openbox did not start";
    auto desktop = Desktop::open(DesktopSession::get().display());
    ASSERT_TRUE(desktop) << desktop.error();
    desktop_ = *desktop;
  }

  // A failed start is reported but the object is still returned. The caller owns the application
  // and has to hold on to the pointer for as long as its window is needed.
  std::unique_ptr<AppProcess> start(std::vector<std::string> args) {
    auto app = std::make_unique<AppProcess>(std::move(args));
    EXPECT_TRUE(app->ok()) << "the test application did not come up";
    return app;
  }

  // ASSERT macros cannot be used in a function that returns a value, so a missing window is a
  // non-fatal failure and a default AppWindow is returned. With several windows the first one is
  // taken.
  platform::desktop_apps::AppWindow window_of(const AppProcess& app) {
    auto windows = desktop_->windows_of(app.pid());
    EXPECT_TRUE(windows && !windows->empty());
    return windows && !windows->empty() ? windows->front() : platform::desktop_apps::AppWindow{};
  }

  std::shared_ptr<Desktop> desktop_;
};

// A window of this very process, as the program's own windows are.
class OwnWindow {
 public:
  enum class Input { kAll, kNone };
  explicit OwnWindow(const std::string& display, Input input = Input::kAll, std::uint16_t width = 200,
                     std::uint16_t height = 100)
      : c_(xcb_connect(display.c_str(), nullptr)) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    id_ = xcb_generate_id(c_);
    // The override-redirect attribute is not set, so the window manager handles this window like
    // any application's and may put a frame around it.
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, id_, screen->root, 0, 0, width, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    input_ = input;
    const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    // The window says itself which process it belongs to. This is what lets the tests expect
    // ::getpid() for it.
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id_, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    // WM_CLASS is two strings, instance and class, each ended by a zero byte. sizeof counts both
    // terminators, giving 7 + 7 = 14 bytes; strlen would stop after the first string.
    const char klass[] = "ambrel\0Ambrel";
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof klass, klass);
    xcb_map_window(c_, id_);
    // Requests are only buffered up to here; without the flush the server might not see the window
    // until something else sends them.
    xcb_flush(c_);
  }
  // Closing the connection also removes the window, since the server destroys what a client
  // created when it goes.
  ~OwnWindow() { xcb_disconnect(c_); }
  // Viewable, and then (as a toolkit does once its window is up) without input where asked.
  bool viewable() {
    auto* a = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, id_), nullptr);
    const bool out = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(a);
    if (out && input_ == Input::kNone) {
      // Setting the input shape to zero rectangles leaves the window visible but lets clicks fall
      // through. It happens on the call that first finds the window viewable, so a kNone window
      // takes input until viewable() has returned true.
      xcb_shape_rectangles(c_, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, id_, 0, 0, 0, nullptr);
      xcb_aux_sync_like();
    }
    return out;
  }
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t a = r ? r->atom : 0;
    std::free(r);
    return a;
  }

 private:
  // The server handles a connection's requests in order, so once this reply arrives the shape
  // request before it has been carried out. The answer itself is of no interest and is freed.
  void xcb_aux_sync_like() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
  xcb_connection_t* c_;
  xcb_window_t id_ = 0;
  Input input_ = Input::kAll;
};

// Moves a managed window's client to (x, y) on the root, through the window manager.
void move_window(std::uint32_t window, int x, int y) {
  // With --sync the command returns only after the window has moved.
  const std::string command = "xdotool windowmove --sync " + std::to_string(window) + " " + std::to_string(x) + " " +
                              std::to_string(y) + " >/dev/null 2>&1";
  // A failed assertion leaves this function only; the calling test carries on.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds within = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + within;
  // The condition is tried before the clock is looked at, so it runs at least once even with a
  // zero limit, and again after the last sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST_F(CuLayersTest, RunningAppsAreNamedFromTheirDesktopFiles) {
  auto& session = DesktopSession::get();
  // The files are matched in different ways: the class Firefox finds the id firefox despite its
  // case, and gnome-terminal finds its file through StartupWMClass, as the id is quite different.
  // The German name must not show up in the result.
  session.write_desktop_file("dev.test.CuFixture", "Name=CU Fixture\nName[de]=CU-Testprogramm\n");
  session.write_desktop_file("firefox", "Name=Firefox\n");
  session.write_desktop_file("org.gnome.Terminal", "Name=Terminal\nStartupWMClass=Gnome-terminal\n");
  auto fixture = start({"fixture", "--title", "CU Fixture"});
  auto browser = start({"plain", "--wmclass", "Firefox", "--title", "Mozilla"});
  auto terminal = start({"plain", "--wmclass", "gnome-terminal", "--title", "Shell"});
  auto plain = start({"plain", "--wmclass", "Plainapp", "--title", "Plain"});
  OwnWindow own(session.display());
  std::vector<RunningApp> apps;
  // Windows appear some time after their programs start, so the list is polled until it has
  // exactly five entries. The last list read is kept outside the lambda for the comparison below.
  ASSERT_TRUE(eventually([&] {
    auto got = desktop_->running_apps();
    if (got) apps = *got;
    return apps.size() == 5;
  })) << "saw " << apps.size() << " applications";
  const std::vector<RunningApp> want = {
      {"dev.test.CuFixture", "CU Fixture", fixture->pid()}, {"firefox", "Firefox", browser->pid()},
      {"org.gnome.Terminal", "Terminal", terminal->pid()},  {"Plainapp", "Plainapp", plain->pid()},
      {"dev.ambrel.desktop", "Ambrel", ::getpid()},
  };
  // Vectors compare in order, so the applications must also come in the order in which they were
  // started, with the test's own window last.
  EXPECT_EQ(apps, want);
}

TEST_F(CuLayersTest, FrontmostFollowsTheActiveWindowAndActivationWaitsForIt) {
  auto first = start({"plain", "--wmclass", "First", "--title", "First"});
  auto second = start({"plain", "--wmclass", "Second", "--title", "Second"});
  // activate() returns only once the window is active, so the frontmost pid can be read straight
  // afterwards without polling.
  ASSERT_TRUE(desktop_->activate(window_of(*first).id));
  EXPECT_EQ(desktop_->frontmost_pid(), first->pid());
  ASSERT_TRUE(desktop_->activate(window_of(*second).id));
  EXPECT_EQ(desktop_->frontmost_pid(), second->pid());
  // A window that is no client never becomes active: the wait ends in failure, not success.
  EXPECT_FALSE(desktop_->activate(0x7ffffff, 200ms));
}

TEST_F(CuLayersTest, TheWindowUnderAPointIsTheTopmostThatTakesInputThere) {
  auto below = start({"plain", "--wmclass", "Below", "--title", "Below", "--size", "600x400"});
  const auto w = window_of(*below);
  // With a frame at (50, 40) the point is (350, 240). The cover is later moved to (250, 140) and
  // reaches to (450, 340), so the point lies in its middle, while (55, 45), the point beside it,
  // stays free.
  const double cx = w.frame.x + 300, cy = w.frame.y + 200;
  auto under = desktop_->window_at(cx, cy);
  ASSERT_TRUE(under);
  EXPECT_EQ(under->id, w.id);
  EXPECT_EQ(under->pid, below->pid());

  auto cover = start({"cover", "--title", "Cover", "--size", "200x200"});
  move_window(window_of(*cover).id, int(cx) - 100, int(cy) - 100);
  ASSERT_TRUE(eventually([&] {
    auto u = desktop_->window_at(cx, cy);
    return u && u->pid == cover->pid();
  })) << "the covering window is not the one under the point";
  // Beside the cover the first window is still the one hit.
  auto beside = desktop_->window_at(w.frame.x + 5, w.frame.y + 5);
  ASSERT_TRUE(beside);
  EXPECT_EQ(beside->id, w.id);

  // A window that lets clicks through (an empty input shape) hides nothing.
  OwnWindow glass(DesktopSession::get().display(), OwnWindow::Input::kNone, 1600, 1200);
  // This wait does more than wait: the successful call to viewable() is also the one that takes
  // the window's input away.
  ASSERT_TRUE(eventually([&] { return glass.viewable(); }));
  // Until the window manager has taken the shape over, its frame still takes the clicks.
  EXPECT_TRUE(eventually([&] {
    auto through = desktop_->window_at(w.frame.x + 5, w.frame.y + 5);
    return through && through->id == w.id;
  })) << "a window without input hides the one below";
  // Where a window takes input it covers.
  OwnWindow pane(DesktopSession::get().display(), OwnWindow::Input::kAll, 1600, 1200);
  ASSERT_TRUE(eventually([&] { return pane.viewable(); }));
  EXPECT_TRUE(eventually([&] {
    // The glass window carries the same pid but takes no input, so this answer can only come from
    // the pane.
    auto on = desktop_->window_at(w.frame.x + 5, w.frame.y + 5);
    return on && on->pid == ::getpid();
  }));
}

TEST_F(CuLayersTest, PermissionsFollowTheDisplayAndItsExtensions) {
  auto here = platform::desktop_permissions::query(DesktopSession::get().display());
  EXPECT_TRUE(here.supported);
  EXPECT_TRUE(here.screen_recording);
  EXPECT_TRUE(here.accessibility);
  auto none = platform::desktop_permissions::query("");
  EXPECT_FALSE(none.supported || none.screen_recording || none.accessibility);
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  // The display is the same working one as above; only the session type differs, and that alone
  // has to switch every permission off.
  auto wayland = platform::desktop_permissions::query(DesktopSession::get().display());
  ::setenv("XDG_SESSION_TYPE", "x11", 1);
  EXPECT_FALSE(wayland.supported || wayland.screen_recording || wayland.accessibility);
  EXPECT_EQ(platform::desktop_permissions::attempt_screen_capture(DesktopSession::get().display()),
            "Composite ok (0.4); MIT-SHM ok");
}

}  // namespace
