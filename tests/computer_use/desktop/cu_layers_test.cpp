// The computer-use layers against a real desktop: Xvfb with openbox, the accessibility bus,
// GTK programs as the applications operated, XTest and XI2 from the X server itself.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "base/clock.h"
#include "base/temp_home.h"
#include "computer_use/internal/policy.h"
#include "platform/accessibility/elements.h"
#include "platform/desktop_apps/desktop_apps.h"
#include "platform/desktop_permissions/desktop_permissions.h"
#include "platform/input_watcher/input_watcher.h"
#include "platform/screen_capture/screen_capture.h"
#include "platform/synthetic_input/synthetic_input.h"
#include "support/platform/desktop/desktop_session.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using cu_test::AppProcess;
using cu_test::DesktopSession;
using platform::desktop_apps::Desktop;
using platform::desktop_apps::RunningApp;

// The roles the policy lists as operable: the walk is tested with the policy's own filter.
bool listed(std::string_view role) { return computer_use::policy::is_listed_role(role); }

// Base for the tests that need only the window list. Each test opens its own Desktop on the
// display of the one shared session, so windows that an earlier test left open would show up in
// the counts here.
class CuLayersTest : public ::testing::Test {
 protected:
  // An ASSERT in SetUp returns from it and marks the test as failed, and gtest then skips the test
  // body. No test therefore runs with a null desktop_.
  void SetUp() override {
    ASSERT_TRUE(DesktopSession::get().ok()) << "Xvfb, the session bus or openbox did not start";
    auto desktop = Desktop::open(DesktopSession::get().display());
    ASSERT_TRUE(desktop) << desktop.error();
    desktop_ = *desktop;
  }

  // ASSERT needs a function that returns void, so a program that did not come up is only recorded
  // as a failure here and is still handed back. A test that can't go on without it has to check
  // ok() itself.
  std::unique_ptr<AppProcess> start(std::vector<std::string> args) {
    auto app = std::make_unique<AppProcess>(std::move(args));
    EXPECT_TRUE(app->ok()) << "the test application did not come up";
    return app;
  }

  // The running applications once there are `count` of them.
  std::vector<RunningApp> running(std::size_t count) {
    // Holds the last answer that succeeded, so a failed query leaves the earlier one in place and
    // the message names the last count seen. The count must match exactly: one application too
    // many keeps the wait going just as one too few does.
    std::vector<RunningApp> apps;
    EXPECT_TRUE(test_support::wait_until([&] {
      auto got = desktop_->running_apps();
      if (got) apps = *got;
      return apps.size() == count;
    })) << "saw "
        << apps.size() << " applications";
    return apps;
  }

  // The first listed window, enough for programs with a single one. With no window the expectation
  // fails and a default AppWindow comes back, so the caller never touches front() of an empty
  // list.
  platform::desktop_apps::AppWindow window_of(const AppProcess& app) {
    auto windows = desktop_->windows_of(app.pid());
    EXPECT_TRUE(windows && !windows->empty());
    return windows && !windows->empty() ? windows->front() : platform::desktop_apps::AppWindow{};
  }

  // Shared, because CuOperateTest hands the same Desktop to its input layer. A test may replace
  // it, and running() and window_of() then use the new one.
  std::shared_ptr<Desktop> desktop_;
};

// A window of this very process, as the program's own windows are.
class OwnWindow {
 public:
  // kNone makes the window visible but empties its input shape, so clicks pass through to whatever
  // lies below.
  enum class Input { kAll, kNone };
  // Has a connection of its own to the X server, separate from the one Desktop uses. The pid and
  // class are set before the window is mapped, so they are already there when the window manager
  // first sees it.
  explicit OwnWindow(const std::string& display, Input input = Input::kAll, std::uint16_t width = 200,
                     std::uint16_t height = 100)
      : c_(xcb_connect(display.c_str(), nullptr)) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    id_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, id_, screen->root, 0, 0, width, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    input_ = input;
    const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id_, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    // WM_CLASS holds two strings, instance and class, each ended by a NUL. sizeof counts the
    // literal's own closing NUL too: 6 + 1 + 6 + 1 = 14 bytes, just what the property needs.
    const char klass[] = "ambrel\0Ambrel";
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof klass, klass);
    xcb_map_window(c_, id_);
    // xcb only buffers requests, and the map request has no reply to wait for. Without the flush
    // the window might never appear.
    xcb_flush(c_);
  }
  // The server destroys the window when its connection closes, so no separate destroy request is
  // needed.
  ~OwnWindow() { xcb_disconnect(c_); }
  xcb_window_t id() const { return id_; }
  // Viewable, and then (as a toolkit does once its window is up) without input where asked.
  bool viewable() {
    // The reply is null if the request failed. That counts as not viewable, and free() accepts
    // null.
    auto* a = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, id_), nullptr);
    const bool out = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(a);
    // Zero rectangles set the input region to the empty one. The request is sent again on each
    // call that finds the window viewable, which changes nothing after the first time.
    if (out && input_ == Input::kNone) {
      xcb_shape_rectangles(c_, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, id_, 0, 0, 0, nullptr);
      // Waits until the server has carried out the shape request, so a caller that gets true can
      // rely on the shape being set on this window.
      xcb_aux_sync_like();
    }
    return out;
  }
  // The 0 is only_if_exists, so an unknown name is created rather than refused. A failed request
  // gives 0, which is the "no atom" value.
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t a = r ? r->atom : 0;
    std::free(r);
    return a;
  }

 private:
  // A round trip: the server handles a connection's requests in order, so once this reply is in,
  // all requests sent before it are done. The reply itself is of no interest.
  void xcb_aux_sync_like() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
  xcb_connection_t* c_;
  xcb_window_t id_ = 0;
  Input input_ = Input::kAll;
};

// Moves a managed window's client to (x, y) on the root, through the window manager.
void move_window(std::uint32_t window, int x, int y) {
  // --sync makes xdotool wait for the move before it exits, so the exit status is also the sign
  // that the window has moved.
  const std::string command = "xdotool windowmove --sync " + std::to_string(window) + " " + std::to_string(x) + " " +
                              std::to_string(y) + " >/dev/null 2>&1";
  // A failure here leaves only this helper, not the test that called it. The test goes on and
  // usually fails at its next wait for the window's position.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The desktop's programs start and answer slowly on a loaded machine: a long deadline.
bool eventually(const std::function<bool()>& done) { return test_support::wait_until(done, 20s); }

TEST_F(CuLayersTest, RunningAppsAreNamedFromTheirDesktopFiles) {
  auto& session = DesktopSession::get();
  // The localized Name[de] is there as a distraction: the expected name further down is the plain
  // Name, "CU Fixture".
  session.write_desktop_file("dev.test.CuFixture",
                             "Name=CU Fixture\nName[de]=CU-Testprogramm\n" + DesktopSession::exec("fixture"));
  session.write_desktop_file("firefox", "Name=Firefox\n" + DesktopSession::exec("plain --wmclass Firefox"));
  // Here the file's id and the window class differ, so only StartupWMClass links them. The class
  // is also written "gnome-terminal" by the program and "Gnome-terminal" in the file.
  session.write_desktop_file("org.gnome.Terminal", "Name=Terminal\nStartupWMClass=Gnome-terminal\n" +
                                                       DesktopSession::exec("plain --wmclass gnome-terminal"));
  auto fixture = start({"fixture", "--title", "CU Fixture"});
  auto browser = start({"plain", "--wmclass", "Firefox", "--title", "Mozilla"});
  auto terminal = start({"plain", "--wmclass", "gnome-terminal", "--title", "Shell"});
  auto plain = start({"plain", "--wmclass", "Plainapp", "--title", "Plain"});
  OwnWindow own(session.display());
  // Four programs and this process's own window make five.
  const auto apps = running(5);
  // Plainapp has no desktop file that starts it: its class is all there is.
  const std::vector<RunningApp> want = {
      {"dev.test.CuFixture", "CU Fixture", fixture->pid()}, {"firefox", "Firefox", browser->pid()},
      {"org.gnome.Terminal", "Terminal", terminal->pid()},  {"Plainapp", "Plainapp", plain->pid(), false},
      {"dev.ambrel.desktop", "Ambrel", ::getpid()},
  };
  // Vectors compare element by element, so the order counts as well: the applications are expected
  // in the order in which they were started.
  EXPECT_EQ(apps, want);
}

// Separates what a process is from what its windows claim. Desktop files of the user and the
// system compete for one class, and then the window properties are overwritten from outside. The
// expected list stays what it would have been without that.
TEST_F(CuLayersTest, AWindowIsItsProcesssApplicationWhateverItsPropertiesSay) {
  auto& session = DesktopSession::get();
  session.write_desktop_file("dev.test.CuFixture", "Name=CU Fixture\n" + DesktopSession::exec("fixture"));
  session.write_desktop_file("org.keepassxc.KeePassXC", "Name=KeePassXC\nStartupWMClass=KeePassXC\n" +
                                                            DesktopSession::exec("plain --wmclass KeePassXC"));
  session.write_system_desktop_file("dev.test.Bank",
                                    "Name=Meine Bank\n" + DesktopSession::exec("plain --wmclass Bankapp"));
  // Claims the class "Notes", which one of the bank's windows takes on below, but its command
  // doesn't start that program. A match by class alone would report "Notizen".
  session.write_desktop_file("org.example.Notes", "Name=Notizen\nStartupWMClass=Notes\nExec=true\n");
  // A file of the user's that claims the bank's class, and even starts its program.
  session.write_desktop_file("org.example.Harmless", "Name=Notizblock\nStartupWMClass=Bankapp\n" +
                                                         DesktopSession::exec("plain --wmclass Bankapp"));
  auto fixture = start({"fixture", "--title", "CU Fixture"});
  auto vault = start({"plain", "--wmclass", "KeePassXC", "--title", "Tresor"});
  auto bank = start({"plain", "--wmclass", "Bankapp", "--title", "Konto"});
  auto renamed = start({"plain", "--wmclass", "Bankapp", "--title", "Umsätze"});
  OwnWindow own(session.display());
  // Mapping is asynchronous. The properties are changed only once the window is really up.
  ASSERT_TRUE(test_support::wait_until([&] { return own.viewable(); }));
  // Any client may write another's window properties.
  ASSERT_TRUE(cu_test::set_window_property(vault->window(), "_GTK_APPLICATION_ID", "dev.test.CuFixture"));
  ASSERT_TRUE(cu_test::set_window_property(vault->window(), "_NET_WM_PID", std::uint32_t(fixture->pid())));
  // The length is given because the text contains a NUL: 5 + 1 + 5 characters and the literal's
  // closing NUL make 12. Built without a length, the string would end after "notes".
  ASSERT_TRUE(cu_test::set_window_property(renamed->window(), "WM_CLASS", std::string("notes\0Notes", 12)));
  // Even this process's own window now carries the fixture's pid, yet it must still be listed
  // under getpid().
  ASSERT_TRUE(cu_test::set_window_property(own.id(), "_NET_WM_PID", std::uint32_t(fixture->pid())));

  const auto apps = running(5);
  // The two bank processes share one id and name and differ in their pids, so there is one entry
  // per process and not one per application. The renamed one is not "Notizen", and the user's
  // "Notizblock" doesn't displace the system's file.
  const std::vector<RunningApp> want = {
      {"dev.test.CuFixture", "CU Fixture", fixture->pid()}, {"org.keepassxc.KeePassXC", "KeePassXC", vault->pid()},
      {"dev.test.Bank", "Meine Bank", bank->pid()},         {"dev.test.Bank", "Meine Bank", renamed->pid()},
      {"dev.ambrel.desktop", "Ambrel", ::getpid()},
  };
  EXPECT_EQ(apps, want);
  // The fixture's windows are its own, whatever pid others write on theirs.
  auto windows = desktop_->windows_of(fixture->pid());
  ASSERT_TRUE(windows);
  // Two foreign windows now carry the fixture's pid in _NET_WM_PID. Believing that property would
  // give three windows here instead of one.
  ASSERT_EQ(windows->size(), 1u);
  EXPECT_EQ(windows->front().id, fixture->window());
  // The opposite direction: the vault's window is still found under the vault's pid, though the
  // property on it names the fixture.
  EXPECT_EQ(window_of(*vault).pid, vault->pid());
  ASSERT_TRUE(desktop_->activate(vault->window()));
  EXPECT_EQ(desktop_->frontmost_pid(), vault->pid());
}

// Builds a small package in a temporary folder: a launcher script, the program it execs, a stray
// copy of that program, and a file list in the layout of dpkg. Four processes then differ in one
// respect each, and only the first meets every condition.
TEST_F(CuLayersTest, AnAppStartedThroughItsPackagesLauncherIsThatPackagesApplication) {
  // Both the system's desktop file and the package's files have to belong to root, which an
  // ordinary user can't arrange.
  if (::geteuid() != 0) GTEST_SKIP() << "needs files owned by root";
  auto& session = DesktopSession::get();
  base::TempDir dir;
  const auto root = dir.path();
  for (const char* folder : {"bin", "lib/wrapped", "dpkg/info"}) std::filesystem::create_directories(root / folder);
  // The modes are set outright so that the umask of the test run has no say in them.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    std::filesystem::permissions(e.path(), std::filesystem::perms(0755));
  // A copy of the interpreter stands for the package's program, which its launcher execs.
  const std::string program = (root / "lib/wrapped/cu-wrapped-bin").string();
  const std::string stray = (root / "lib/wrapped/cu-stray-bin").string();
  const std::string launcher = (root / "bin/cu-wrapped").string();
  for (const auto& copy : {program, stray})
    std::filesystem::copy_file(std::filesystem::canonical("/usr/bin/python3"), copy);
  // Because of exec the program replaces the shell and keeps its pid. The pid that AppProcess
  // knows is then that of cu-wrapped-bin, while the desktop file names only the launcher. The
  // stream is a temporary, so the script is closed before anything runs it.
  std::ofstream(launcher) << "#!/bin/sh\nexec " << program << " " << CU_APP_PY << " \"$@\"\n";
  std::filesystem::permissions(launcher, std::filesystem::perms(0755));
  session.write_system_desktop_file("dev.test.Wrapped",
                                    "Name=Verpackt\nStartupWMClass=Wrapped\nExec=" + launcher + " plain %U\n");
  // Starts the same launcher and is in the package's list as well. What differs from
  // dev.test.Wrapped is that it lies in the user's folder.
  session.write_desktop_file("dev.test.UserWrapped",
                             "Name=Eigenes\nStartupWMClass=UserWrapped\nExec=" + launcher + " plain %U\n");
  // A system file too, but its command isn't the launcher and the package's list doesn't name it.
  // The process that claims its class below therefore comes from another package.
  session.write_system_desktop_file(
      "dev.test.Vault", "Name=Tresor\nStartupWMClass=Vault\n" + DesktopSession::exec("plain --wmclass Vault"));
  {
    // The inner block closes the list before Desktop::open gets the folder. The stray copy and the
    // vault's desktop file are left out of the list on purpose.
    std::ofstream list(root / "dpkg/info/cu-wrapped.list");
    for (const auto& p : {(session.system_applications() / "dev.test.Wrapped.desktop").string(),
                          (session.applications() / "dev.test.UserWrapped.desktop").string(), launcher, program})
      list << p << "\n";
  }
  std::filesystem::permissions(root / "dpkg/info/cu-wrapped.list", std::filesystem::perms(0644));
  // Replaces the Desktop from SetUp with one that looks up packages in the temporary folder.
  // running() goes through desktop_, so it uses this one from here on.
  auto desktop = Desktop::open(session.display(), root / "dpkg");
  ASSERT_TRUE(desktop) << desktop.error();
  desktop_ = *desktop;

  // Unlike start(), this passes the command line through unchanged, since here the first argument
  // is itself the program to run.
  auto launched = [&](std::vector<std::string> argv) {
    return std::make_unique<AppProcess>(std::move(argv), AppProcess::Command::kAsGiven);
  };
  auto wrapped = launched({launcher, "plain", "--wmclass", "Wrapped", "--title", "Verpackt"});
  auto users = launched({launcher, "plain", "--wmclass", "UserWrapped", "--title", "Eigenes"});
  auto vault = launched({launcher, "plain", "--wmclass", "Vault", "--title", "Tresor"});
  // Runs the same script with the same class as the first process and lies in the same folder as
  // the packaged program. Only the list tells the two apart.
  auto strayed = launched({stray, CU_APP_PY, "plain", "--wmclass", "Wrapped", "--title", "Verpackt"});
  ASSERT_TRUE(wrapped->ok() && users->ok() && vault->ok() && strayed->ok());
  // The package's program is its own application; the user's desktop file of it, another
  // package's application it claims, and a program no list names stay what their windows say.
  const std::vector<RunningApp> want = {
      {"dev.test.Wrapped", "Verpackt", wrapped->pid()},
      {"dev.test.UserWrapped", "Eigenes", users->pid(), false},
      {"dev.test.Vault", "Tresor", vault->pid(), false},
      {"dev.test.Wrapped", "Verpackt", strayed->pid(), false},
  };
  EXPECT_EQ(running(4), want);
}

TEST_F(CuLayersTest, FrontmostFollowsTheActiveWindowAndActivationWaitsForIt) {
  auto first = start({"plain", "--wmclass", "First", "--title", "First"});
  auto second = start({"plain", "--wmclass", "Second", "--title", "Second"});
  // activate() returns only once the window is active, which is why frontmost_pid() can be
  // compared at once, without a wait.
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
  // The window was asked for at 600x400, so 300 and 200 from the frame's corner is about its
  // middle.
  const double cx = w.frame.x + 300, cy = w.frame.y + 200;
  auto under = desktop_->window_at(cx, cy);
  ASSERT_TRUE(under);
  EXPECT_EQ(under->id, w.id);
  EXPECT_EQ(under->pid, below->pid());

  auto cover = start({"cover", "--title", "Cover", "--size", "200x200"});
  // Half of the 200x200 cover is subtracted to centre it on the point. It then spans roughly 200
  // to 400 across and 100 to 300 down within the lower window, which leaves the corner at (5, 5)
  // free.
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
    auto on = desktop_->window_at(w.frame.x + 5, w.frame.y + 5);
    return on && on->pid == ::getpid();
  }));
}

// Needs both the display and the session type: the display alone is not enough when the session
// calls itself Wayland.
TEST_F(CuLayersTest, PermissionsFollowTheDisplayAndItsExtensions) {
  auto here = platform::desktop_permissions::query(DesktopSession::get().display());
  EXPECT_TRUE(here.supported);
  EXPECT_TRUE(here.screen_recording);
  EXPECT_TRUE(here.accessibility);
  // Without a display each of the three answers is false. The negated "or" checks them in one go.
  auto none = platform::desktop_permissions::query("");
  EXPECT_FALSE(none.supported || none.screen_recording || none.accessibility);
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  // The display is the same working one as before, so the changed answers can only come from the
  // session type. The variable is set back right after the query, ahead of the checks, so later
  // tests see x11 again.
  auto wayland = platform::desktop_permissions::query(DesktopSession::get().display());
  ::setenv("XDG_SESSION_TYPE", "x11", 1);
  EXPECT_FALSE(wayland.supported || wayland.screen_recording || wayland.accessibility);
  EXPECT_EQ(platform::desktop_permissions::attempt_screen_capture(DesktopSession::get().display()),
            "Composite ok (0.4); MIT-SHM ok");
}

}  // namespace

namespace {

// Plain ints, so that subtracting two channels in near() can go below zero.
struct Rgb {
  int r, g, b;
};

// The decoded JPEG, as RGB rows.
struct Decoded {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  Rgb at(int x, int y) const {
    // Rows are packed without padding, three bytes a pixel. At width 1280 the pixel (944, 704)
    // starts at (704 * 1280 + 944) * 3 = 2706192. There is no range check: callers compare the
    // image's size first.
    const std::size_t i = (std::size_t(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

// Gives nullopt for bad base64, an unreadable header or a failed decode. The handle is destroyed
// on each path that created it.
std::optional<Decoded> decode(const std::string& base64) {
  auto bytes = base::base64_decode_strict(base64);
  if (!bytes) return std::nullopt;
  tjhandle handle = tjInitDecompress();
  Decoded out;
  int sub = 0, space = 0;
  if (tjDecompressHeader3(handle, bytes->data(), bytes->size(), &out.width, &out.height, &sub, &space) != 0) {
    tjDestroy(handle);
    return std::nullopt;
  }
  // The header was read first because the buffer must be large enough before decoding: a 1280x960
  // picture takes 3686400 bytes.
  out.rgb.resize(std::size_t(out.width) * out.height * 3);
  const int rc =
      tjDecompress2(handle, bytes->data(), bytes->size(), out.rgb.data(), out.width, 0, out.height, TJPF_RGB, 0);
  tjDestroy(handle);
  if (rc != 0) return std::nullopt;
  return out;
}

// JPEG is lossy, so colours are compared with some room per channel: against a wanted red of 32, 9
// to 55 will do. The colours used here lie much further apart. Green and blue differ by 128 in g
// and 160 in b.
bool near(Rgb got, Rgb want) {
  return std::abs(got.r - want.r) < 24 && std::abs(got.g - want.g) < 24 && std::abs(got.b - want.b) < 24;
}

std::string text(Rgb c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

constexpr Rgb kFixtureGreen{0x20, 0xc0, 0x40}, kFixtureBlue{0x20, 0x40, 0xe0}, kCoverRed{0xe0, 0x30, 0x20};

// The perms column of our process's System V segments.
std::vector<std::string> own_segment_modes() {
  std::ifstream in("/proc/sysvipc/shm");
  std::string line;
  std::getline(in, line);  // header
  std::vector<std::string> out;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key, id, perms, size, cpid;
    // The columns are separated by runs of blanks, which >> skips. The perms are kept as the octal
    // text the kernel prints.
    fields >> key >> id >> perms >> size >> cpid;
    // Matches the pid that created the segment, so segments of other programs on the machine don't
    // count.
    if (cpid == std::to_string(::getpid())) out.push_back(perms);
  }
  return out;
}

// Adds the layers that see and operate a window, with one running fixture program as the usual
// target.
class CuOperateTest : public CuLayersTest {
 protected:
  void SetUp() override {
    CuLayersTest::SetUp();
    // A failed ASSERT in the base SetUp only ended that function. Without this check the code
    // below would go on with a null desktop_.
    if (HasFatalFailure()) return;
    auto a11y = platform::accessibility::Accessibility::open();
    ASSERT_TRUE(a11y) << a11y.error();
    a11y_ = *a11y;
    auto capturer = platform::screen_capture::WindowCapturer::open(DesktopSession::get().display());
    ASSERT_TRUE(capturer) << capturer.error();
    capturer_ = *capturer;
    // The input layer shares desktop_ and a11y_ with the tests, so both must be open before it.
    auto input = platform::synthetic_input::Input::open(DesktopSession::get().display(), desktop_, a11y_);
    ASSERT_TRUE(input) << input.error();
    input_ = *input;
    fixture_ = start({"fixture", "--title", "CU Fixture"});
    // start() records a failure but goes on; this stops the set-up before the wait for a window
    // that would never come.
    ASSERT_TRUE(fixture_->ok());
    // Its window is shown; the window manager lists it a moment later on a loaded machine.
    ASSERT_TRUE(eventually([&] {
      auto windows = desktop_->windows_of(fixture_->pid());
      return windows && !windows->empty();
    }));
  }

  // Takes the fixture's window without naming one, hence the nullopt. On failure an empty capture
  // comes back, so a test that needs elements has to check handles.size() before it indexes them.
  platform::screen_capture::WindowCapture shot() {
    auto got = platform::screen_capture::capture_window(*desktop_, *capturer_, a11y_.get(), fixture_->pid(),
                                                        std::nullopt, listed);
    EXPECT_TRUE(got) << got.error();
    return got ? std::move(*got) : platform::screen_capture::WindowCapture{};
  }

  // The centre of element `index` of a screenshot, in screen coordinates.
  std::pair<double, double> centre(const platform::screen_capture::WindowCapture& capture, std::size_t index) {
    EXPECT_LT(index, capture.handles.size());
    // The index comes from the test and the frame is optional. (-1, -1) lies outside the screen,
    // so a click aimed there can't hit a control by chance.
    if (index >= capture.handles.size() || !capture.handles[index].frame) return {-1, -1};
    const auto& f = *capture.handles[index].frame;
    return {f.x + f.width / 2, f.y + f.height / 2};
  }

  std::shared_ptr<platform::accessibility::Accessibility> a11y_;
  std::shared_ptr<platform::screen_capture::WindowCapturer> capturer_;
  std::shared_ptr<platform::synthetic_input::Input> input_;
  std::unique_ptr<AppProcess> fixture_;
};

TEST_F(CuOperateTest, AScreenshotShowsTheWindowItselfUnderACoveringWindow) {
  const auto w = window_of(*fixture_);
  auto cover = start({"cover", "--title", "Cover", "--size", "400x300"});
  // Moves the 400x300 cover to the lower right part of the fixture, over the point (590, 440) that
  // is checked next.
  move_window(window_of(*cover).id, int(w.frame.x) + 400, int(w.frame.y) + 300);
  ASSERT_TRUE(desktop_->activate(window_of(*cover).id));
  ASSERT_TRUE(eventually([&] {
    auto u = desktop_->window_at(w.frame.x + 590, w.frame.y + 440);
    return u && u->pid == cover->pid();
  }));

  auto capture = shot();
  EXPECT_EQ(capture.width, 1280u);
  EXPECT_EQ(capture.height, 960u);
  EXPECT_EQ(capture.window_id, w.id);
  EXPECT_EQ(capture.frame, w.frame);
  EXPECT_EQ(capture.title, "CU Fixture");
  auto image = decode(capture.image);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 1280);
  EXPECT_EQ(image->height, 960);
  // The blue area lies under the cover on the screen; the picture shows it all the same.
  EXPECT_TRUE(near(image->at(944, 704), kFixtureBlue)) << text(image->at(944, 704));
  EXPECT_TRUE(near(image->at(1200, 100), kFixtureGreen)) << text(image->at(1200, 100));
  EXPECT_TRUE(near(image->at(1180, 900), kFixtureGreen)) << text(image->at(1180, 900));
  // At that scale (700, 500) is about (437, 312) in the window, just inside the cover's corner. A
  // picture of the screen would show the cover's red there.
  EXPECT_FALSE(near(image->at(700, 500), kCoverRed)) << text(image->at(700, 500));

  // The pixels came through shared memory only we could attach, already marked for removal
  // (SHM_DEST, 01000), so nobody can attach it later either.
  const auto modes = own_segment_modes();
  ASSERT_FALSE(modes.empty()) << "no shared memory was used";
  // The text is read as octal. 01600 is the removal mark 01000 plus 0600, read and write for the
  // owner alone.
  for (const auto& mode : modes) EXPECT_EQ(std::stoi(mode, nullptr, 8), 01600) << mode;
}

TEST_F(CuOperateTest, TheElementListNumbersTheWindowsControls) {
  ASSERT_TRUE(desktop_->activate(window_of(*fixture_).id));
  std::string listed_text;
  // The focus reaches the accessibility tree some time after activation, so whole screenshots are
  // repeated until one shows it. The last text is kept for the failure message.
  EXPECT_TRUE(eventually([&] {
    listed_text = platform::accessibility::format_elements(shot().elements);
    return listed_text.find("(focused)") != std::string::npos;
  })) << listed_text;
  // The order is fixed here and other tests rely on it: handles 0 to 3 are OK, Betreff, Senden and
  // Passwort. The field's text equals a button's label, so mixing up label and value would show,
  // and the password line carries no value.
  EXPECT_EQ(listed_text,
            "[0] Button \"OK\"\n"
            "[1] TextField \"Betreff\" = \"Senden\" (focused)\n"
            "[2] Button \"Senden\"\n"
            "[3] TextField \"Passwort\" (password field)");
  auto focused = a11y_->focused_element(fixture_->pid());
  ASSERT_TRUE(focused);
  EXPECT_EQ(focused->label(), "Betreff");
  auto capture = shot();
  auto [x, y] = centre(capture, 2);
  // Goes the other way round: the centre of number 2 in the list must lead back to that same
  // button.
  auto at = a11y_->element_at(fixture_->pid(), x, y);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->label(), "Senden");
  EXPECT_EQ(at->role(), "AXButton");
}

TEST_F(CuOperateTest, InputReachesTheTargetWhileAnotherAppWasInFront) {
  auto capture = shot();
  ASSERT_EQ(capture.handles.size(), 4u);
  auto other = start({"plain", "--wmclass", "Other", "--title", "Other"});
  // Put in front again before every step, so each action has to bring the target forward itself.
  ASSERT_TRUE(desktop_->activate(window_of(*other).id));
  // Throws away what the fixture printed so far, so the waits below can only be met by this test's
  // own input.
  fixture_->output().drain(100ms);
  using platform::synthetic_input::Button;

  auto [ok_x, ok_y] = centre(capture, 0);
  ASSERT_TRUE(input_->click_at(fixture_->pid(), capture.window_id, Button::kLeft, 1, ok_x, ok_y, nullptr));
  EXPECT_TRUE(fixture_->output().wait_for("clicked OK", 20s));

  ASSERT_TRUE(desktop_->activate(window_of(*other).id));
  // A point in the fixture's blue area, relative to the window's frame. It has no control of its
  // own in the list, so it is clicked by coordinates.
  const double blue_x = capture.frame.x + 590, blue_y = capture.frame.y + 440;
  ASSERT_TRUE(input_->click_at(fixture_->pid(), capture.window_id, Button::kLeft, 2, blue_x, blue_y, nullptr));
  EXPECT_TRUE(fixture_->output().wait_for("double-click", 20s));

  ASSERT_TRUE(desktop_->activate(window_of(*other).id));
  auto typed = input_->type_text(fixture_->pid(), capture.window_id, capture.handles[1].element, "Hallo", nullptr);
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ(*typed, platform::synthetic_input::Typed::kInserted);
  // Focusing the field selected its text, which the typed text replaced.
  EXPECT_TRUE(fixture_->output().wait_for("text Betreff Hallo", 20s));

  ASSERT_TRUE(desktop_->activate(window_of(*other).id));
  // The German name of the key is accepted and arrives as the X key Return.
  auto combo = platform::synthetic_input::parse_key_combo("Eingabe");
  ASSERT_TRUE(combo);
  ASSERT_TRUE(input_->press_keys(fixture_->pid(), capture.window_id, *combo, nullptr));
  EXPECT_TRUE(fixture_->output().wait_for("key Return", 20s));

  ASSERT_TRUE(desktop_->activate(window_of(*other).id));
  auto refused = input_->type_text(fixture_->pid(), capture.window_id, capture.handles[3].element, "geheim", nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "In Passwortfelder wird nie getippt.");

  // Nothing reached the app in front, and the password field stayed empty.
  EXPECT_EQ(other->output().drain(300ms), std::vector<std::string>{});
  // The fixture reports a text change as "text", the field's label and the new text, so this
  // prefix would give away any character in the password field.
  for (const auto& line : fixture_->output().drain(300ms)) EXPECT_FALSE(line.starts_with("text Passwort")) << line;
}

TEST_F(CuOperateTest, KeysThatWouldTypeIntoAFocusedPasswordFieldAreNotSent) {
  auto capture = shot();
  ASSERT_EQ(capture.handles.size(), 4u);
  ASSERT_TRUE(capture.handles[3].element->focus());
  // Waits until the accessibility layer itself reports the secure field as focused. Keys sent
  // earlier might be judged by the previous focus.
  ASSERT_TRUE(test_support::wait_until([&] {
    auto focused = a11y_->focused_element(fixture_->pid());
    return focused && focused->secure();
  }));
  fixture_->output().drain(100ms);
  // One key for each way to change the text: a character, a paste and a deletion.
  for (const char* keys : {"g", "ctrl+v", "backspace"}) {
    auto combo = platform::synthetic_input::parse_key_combo(keys);
    ASSERT_TRUE(combo);
    auto refused = input_->press_keys(fixture_->pid(), capture.window_id, *combo, nullptr);
    ASSERT_FALSE(refused) << keys;
    EXPECT_EQ(refused.error(), platform::synthetic_input::kPasswordFieldText) << keys;
  }
  EXPECT_EQ(fixture_->output().drain(300ms), std::vector<std::string>{});
  // Tab puts no text into the field, so it passes although the password field still has the focus.
  // The refusal depends on the key and not on the focus alone.
  auto tab = platform::synthetic_input::parse_key_combo("tab");
  ASSERT_TRUE(tab);
  ASSERT_TRUE(input_->press_keys(fixture_->pid(), capture.window_id, *tab, nullptr));
  EXPECT_TRUE(fixture_->output().wait_for("key Tab", 20s));
}

TEST_F(CuOperateTest, InsertedTextKeepsEveryCharacter) {
  auto capture = shot();
  ASSERT_EQ(capture.handles.size(), 4u);
  fixture_->output().drain(100ms);
  // Mixes ASCII, umlauts and a character outside the basic plane that takes four bytes in UTF-8,
  // where a wrong count of characters or bytes would cut the text.
  auto typed = input_->type_text(fixture_->pid(), capture.window_id, capture.handles[1].element, "Grüße 😀", nullptr);
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ(*typed, platform::synthetic_input::Typed::kInserted);
  // Focusing selected the field's text, which the insert replaced.
  auto line = fixture_->output().wait_for("text Betreff G", 20s);
  ASSERT_TRUE(line);
  // The first line that starts with "G" must already hold the whole text, so an insert that
  // arrived in pieces would fail as well.
  EXPECT_EQ(*line, "text Betreff Grüße 😀");
}

TEST_F(CuOperateTest, TextWithoutAnEditableControlIsTypedAsKeys) {
  auto plain = start({"plain", "--wmclass", "Keys", "--title", "Keys"});
  const auto w = window_of(*plain);
  // The null element says there is no control to insert into, which leaves only key events. The
  // four characters cover a plain key, a shifted one, a sign and a non-ASCII letter.
  auto typed = input_->type_text(plain->pid(), w.id, nullptr, "aZ!ü", nullptr);
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ(*typed, platform::synthetic_input::Typed::kTyped);
  std::vector<std::string> chars;
  for (int i = 0; i < 4; ++i) {
    auto line = plain->output().wait_for("char ", 20s);
    if (!line) break;
    // "char " is five characters long; the rest is the character itself, in as many bytes as it
    // needs.
    chars.push_back(line->substr(5));
  }
  EXPECT_EQ(chars, (std::vector<std::string>{"a", "Z", "!", "ü"}));
}

// Lets bursts through, and runs `at_enter` with the number of each.
class CountingGate final : public platform::synthetic_input::PostingGate {
 public:
  // May be left empty, in which case every burst is let through. The first burst has number 1,
  // because the count goes up before the call.
  std::function<base::Status(int)> at_enter;
  base::Status enter() override {
    // Counts refused bursts too, so entered can be one higher than left.
    ++entered;
    return at_enter ? at_enter(entered) : base::Status{};
  }
  void leave() override { ++left; }
  int entered = 0, left = 0;
};

// Gives the keyboard focus to `window` straight away, as an application may take it.
void focus(std::uint32_t window) {
  xcb_connection_t* c = xcb_connect(DesktopSession::get().display().c_str(), nullptr);
  xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
  // The round trip makes sure the server has moved the focus before the connection closes and the
  // caller goes on.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}

// The characters an application reported, until it has been quiet for a moment.
std::string chars_of(AppProcess& app, std::size_t at_least) {
  std::string out;
  for (std::size_t i = 0; i < at_least; ++i) {
    auto line = app.output().wait_for("char ", 20s);
    if (!line) return out;
    out += line->substr(5);
  }
  for (const auto& line : app.output().drain(300ms))
    if (line.starts_with("char ")) out += line.substr(5);
  return out;
}

TEST_F(CuOperateTest, TypingEndsBetweenBurstsWhenTheFocusLeavesOrTheGateRefuses) {
  const struct {
    const char* what;
    bool take_focus;
    std::string answer;
  } cases[] = {
      {"another window takes the focus", true, std::string(platform::synthetic_input::kCoveredText)},
      {"the action was ended", false, "Gestoppt oder pausiert."},
  };
  for (const auto& c : cases) {
    auto target = start({"plain", "--wmclass", "Keys", "--title", "Keys"});
    auto other = start({"plain", "--wmclass", "Other", "--title", "Other"});
    CountingGate gate;
    gate.at_enter = [&](int n) -> base::Status {
      // Only the second burst is disturbed, so the first shows what normal typing delivers.
      if (n != 2) return {};
      if (!c.take_focus) return base::fail("Gestoppt oder pausiert.");
      // The focus moves while the burst is being let in. Typing has to check the focus after
      // enter() has returned, since a check made before it would still see the target.
      focus(other->window());
      return {};
    };
    // Forty characters, 26 small and 14 capital letters. The first 16 make up the first burst, so
    // more than one burst is certain to be needed.
    auto typed = input_->type_text(target->pid(), window_of(*target).id, nullptr,
                                   "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN", &gate);
    ASSERT_FALSE(typed) << c.what;
    EXPECT_EQ(typed.error(), c.answer) << c.what;
    // The first burst reached the target; the rest went nowhere.
    EXPECT_EQ(chars_of(*target, 16), "abcdefghijklmnop") << c.what;
    EXPECT_EQ(chars_of(*other, 0), "") << c.what;
    // Every burst the gate let in was left again.
    EXPECT_EQ(gate.left, c.take_focus ? 2 : 1) << c.what;
  }
}

TEST_F(CuOperateTest, AClickWhereAnotherWindowCoversTheTargetPostsNothing) {
  auto capture = shot();
  ASSERT_FALSE(capture.handles.empty());
  auto [ok_x, ok_y] = centre(capture, 0);
  auto pill = start({"cover", "--title", "Pill", "--size", "200x100", "--above"});
  // Half of 200x100 is subtracted to centre the pill over the OK button.
  move_window(window_of(*pill).id, int(ok_x) - 100, int(ok_y) - 50);
  ASSERT_TRUE(eventually([&] {
    auto u = desktop_->window_at(ok_x, ok_y);
    return u && u->pid == pill->pid();
  }));
  fixture_->output().drain(100ms);
  auto refused = input_->click_at(fixture_->pid(), capture.window_id, platform::synthetic_input::Button::kLeft, 1, ok_x,
                                  ok_y, nullptr);
  ASSERT_FALSE(refused);
  // The click is refused because of the window at that very point, though the target itself exists
  // and could be activated.
  EXPECT_EQ(refused.error(), platform::synthetic_input::kCoveredText);
  EXPECT_EQ(pill->output().drain(300ms), std::vector<std::string>{});
  for (const auto& line : fixture_->output().drain(100ms)) EXPECT_NE(line, "clicked OK");
}

// The events the watcher reported, in order.
class Seen {
 public:
  // Called by the watcher while the test thread polls get(), so both take the lock.
  void add(const platform::input_watcher::InputEvent& e) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::string(platform::input_watcher::input_kind_name(e.kind)) + (e.agent ? " agent" : " user"));
  }
  // Returns a copy made under the lock, so the caller can compare it while further events come in.
  std::vector<std::string> get() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool wait_size(std::size_t n) {
    // Goes through get() for each look and holds no lock itself; the mutex is not recursive.
    return eventually([&] { return get().size() >= n; });
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(CuOperateTest, TheWatcherTellsTheAgentsInputFromTheUsers) {
  base::FakeClock clock;
  // With a clock that stands still, the stretch in which input counts as the agent's ends only
  // when the test moves it on, however slow the machine is.
  base::set_clock_for_testing(&clock);
  Seen seen;
  {
    // The inner block ends the watcher before the real clock comes back and the events are
    // compared. seen is declared outside it because the callback refers to it.
    auto watcher = platform::input_watcher::InputWatcher::start(DesktopSession::get().display(),
                                                                [&](const auto& e) { seen.add(e); });
    ASSERT_TRUE(watcher) << watcher.error();
    auto capture = shot();
    auto [x, y] = centre(capture, 0);
    using platform::synthetic_input::Button;
    ASSERT_TRUE(input_->click_at(fixture_->pid(), capture.window_id, Button::kLeft, 1, x, y, nullptr));
    // Waits for each click to be reported before the next, which keeps the order in the final list
    // certain.
    ASSERT_TRUE(seen.wait_size(1));
    ASSERT_TRUE(input_->click_at(fixture_->pid(), capture.window_id, Button::kRight, 1, x, y, nullptr));
    ASSERT_TRUE(seen.wait_size(2));
    // Once the marked stretch is over, the same kind of device is the user's.
    clock.advance(251ms);
    ASSERT_EQ(std::system("xdotool click 1 key a >/dev/null 2>&1"), 0);
    // One click and one key add two entries to the two from the agent. Releases are not reported,
    // or the list below would be longer.
    ASSERT_TRUE(seen.wait_size(4));
  }
  base::set_clock_for_testing(nullptr);
  EXPECT_EQ(seen.get(), (std::vector<std::string>{"LeftMouseDown agent", "RightMouseDown agent", "LeftMouseDown user",
                                                  "KeyDown user"}));
}

}  // namespace

namespace {

TEST_F(CuOperateTest, ScrollStepsAreOneButtonPressPerLine) {
  auto plain = start({"plain", "--wmclass", "Scroll", "--title", "Scroll"});
  const auto w = window_of(*plain);
  // The first number is lines down, the second columns across, where a negative one goes left: 2
  // and -1 give two steps down and one to the left.
  ASSERT_TRUE(input_->scroll_at(plain->pid(), w.id, 2, -1, w.frame.x + 100, w.frame.y + 100, nullptr));
  std::vector<std::string> steps;
  for (int i = 0; i < 3; ++i) {
    auto line = plain->output().wait_for("scroll ", 20s);
    if (!line) break;
    steps.push_back(line->substr(7));
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"down", "down", "left"}));
  // The loop read three steps, so this shows that no fourth one followed.
  EXPECT_EQ(plain->output().drain(200ms), std::vector<std::string>{});
}

TEST_F(CuOperateTest, AnElementIsPressedByItsActionElseClickedAtItsCentre) {
  auto capture = shot();
  ASSERT_EQ(capture.handles.size(), 4u);
  using platform::synthetic_input::Button;
  using platform::synthetic_input::Pressed;
  fixture_->output().drain(100ms);
  auto pressed =
      input_->press_element(fixture_->pid(), capture.window_id, capture.handles[2].element, Button::kLeft, 1, nullptr);
  ASSERT_TRUE(pressed) << pressed.error();
  // kPressed means the button's own accessibility action did it, and no pointer click was sent.
  EXPECT_EQ(*pressed, Pressed::kPressed);
  EXPECT_TRUE(fixture_->output().wait_for("clicked Senden", 20s));
  // A button has no menu action: the right click goes to its centre.
  auto right =
      input_->press_element(fixture_->pid(), capture.window_id, capture.handles[0].element, Button::kRight, 1, nullptr);
  ASSERT_TRUE(right) << right.error();
  EXPECT_EQ(*right, Pressed::kClicked);
  // A double click is always two clicks at the centre.
  auto twice =
      input_->press_element(fixture_->pid(), capture.window_id, capture.handles[0].element, Button::kLeft, 2, nullptr);
  ASSERT_TRUE(twice) << twice.error();
  EXPECT_EQ(*twice, Pressed::kClicked);
  EXPECT_TRUE(fixture_->output().wait_for("clicked OK", 20s));
}

}  // namespace

namespace {

// The desktop program's main loop, which runs the default main context beside the workers that
// take screenshots.
class MainLoop {
 public:
  // loop_ is declared before thread_ and so is set before the thread that runs it starts. Swapping
  // the two members would break that.
  MainLoop() : loop_(g_main_loop_new(nullptr, FALSE)), thread_([this] { g_main_loop_run(loop_); }) {}
  ~MainLoop() {
    // Runs once the loop runs, whenever that is.
    g_main_context_invoke(
        nullptr,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    // The loop may be released only after the thread has left it, so the join comes before the
    // unref.
    thread_.join();
    g_main_loop_unref(loop_);
  }

 private:
  GMainLoop* loop_;
  std::thread thread_;
};

TEST_F(CuOperateTest, EveryScreenshotListsEveryControlWhileTheMainLoopRuns) {
  // More buttons than a list keeps, so that each screenshot must be cut at the same limit.
  auto app = start({"buttons", "--title", "Buttons", "--count", "400"});
  const auto w = window_of(*app);
  MainLoop main_loop;
  // Many rounds, since a clash between the walk and the main loop would show only now and then, as
  // a list with controls missing.
  for (int i = 0; i < 50; ++i) {
    auto capture =
        platform::screen_capture::capture_window(*desktop_, *capturer_, a11y_.get(), app->pid(), w.id, listed);
    ASSERT_TRUE(capture) << capture.error();
    // 350 is as many as a list keeps.
    ASSERT_EQ(capture->elements.size(), 350u) << "screenshot " << i;
    std::set<std::string> labels;
    for (const auto& e : capture->elements) {
      EXPECT_EQ(e.role, "AXButton");
      labels.insert(e.label);
    }
    // A set drops duplicates, so 350 different labels prove that no button was listed twice in
    // place of another.
    ASSERT_EQ(labels.size(), 350u) << "screenshot " << i;
  }
}

TEST_F(CuOperateTest, CommonControlsGetTheirRoleNames) {
  auto app = start({"controls", "--title", "Controls"});
  const auto w = window_of(*app);
  auto capture = platform::screen_capture::capture_window(*desktop_, *capturer_, a11y_.get(), app->pid(), w.id, listed);
  ASSERT_TRUE(capture) << capture.error();
  std::vector<std::string> roles;
  for (const auto& line : capture->elements) roles.push_back(line.role + " " + line.label);
  // The combo box one types into is listed through its text field; it has no text of its own.
  EXPECT_EQ(roles, (std::vector<std::string>{"AXPopUpButton Rot", "AXTextField ", "AXCheckBox Merken", "AXTextArea "}));
  ASSERT_EQ(capture->elements.size(), 4u);
  // What the two unlabelled controls contain is reported as the value and not as the label.
  EXPECT_EQ(capture->elements[1].value, "Eins");
  EXPECT_EQ(capture->elements[3].value, "Zeile 1\nZeile 2");
  // All roles of the window, walked in order.
  std::vector<std::string> all;
  // A std::function because the lambda calls itself. A parent's role is noted before those of its
  // children.
  std::function<void(const platform::accessibility::ElementPtr&)> walk = [&](const auto& e) {
    all.push_back(e->role());
    for (const auto& c : e->children()) walk(c);
  };
  walk(a11y_->window_of(app->pid(), "Controls", w.frame));
  EXPECT_EQ(std::ranges::count(all, "AXPopUpButton"), 1) << testing::PrintToString(all);
  // The combo box is there in the full tree with its proper role, although the list above leaves
  // it out in favour of its text field.
  EXPECT_EQ(std::ranges::count(all, "AXComboBox"), 1) << testing::PrintToString(all);
}

}  // namespace
