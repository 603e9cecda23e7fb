#pragma once
// A private desktop for the computer-use layers: Xvfb, a session bus of our own (which starts
// the accessibility bus on demand), openbox managing the windows, and desktop files in a
// temporary data folder. One per test process; the programs it starts end with it.
// AppProcess runs tests/platform/desktop/cu_app.py on that desktop and reads what it prints.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/temp_home.h"
#include "platform/desktop_apps/desktop_apps.h"
#include "support/line_child.h"
#include "support/wait_until.h"

namespace platform::desktop_apps {
// How a test failure shows an application.
inline void PrintTo(const RunningApp& a, std::ostream* os) {
  *os << "{" << a.bundle_id << ", " << a.name << ", " << a.pid << (a.verified ? "" : ", unverified") << "}";
}
}  // namespace platform::desktop_apps

namespace cu_test {

class Child {
 public:
  // Starts `argv` with standard output on a pipe (when `capture`) and `extra_env` added.
  Child(std::vector<std::string> argv, std::vector<std::string> extra_env, bool capture) {
    int fds[2] = {-1, -1};
    if (capture && ::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test that dies leaves no program behind
      if (capture) ::dup2(fds[1], 1);
      for (auto& e : extra_env) ::putenv(e.data());
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    if (capture) {
      ::close(fds[1]);
      out_ = fds[0];
    }
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The next line, or none when nothing came within `timeout`.
  std::optional<std::string> line(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (auto at = buffer_.find('\n'); at != std::string::npos) {
        std::string out = buffer_.substr(0, at);
        buffer_.erase(0, at + 1);
        return out;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (out_ < 0) return std::nullopt;
      // Looked at once more when the time is up: a short timeout still takes what is there.
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, int(std::max<std::int64_t>(left.count(), 0))) <= 0) {
        if (left.count() <= 0) return std::nullopt;
        continue;
      }
      char chunk[512];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, std::size_t(n));
    }
  }
  // Waits for a line starting with `prefix`; the lines before it are dropped.
  std::optional<std::string> wait_for(std::string_view prefix, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto l = line(left);
      if (!l) return std::nullopt;
      if (l->starts_with(prefix)) return l;
    }
  }
  // Every line that arrives within `quiet`.
  std::vector<std::string> drain(std::chrono::milliseconds quiet) {
    std::vector<std::string> out;
    while (auto l = line(quiet)) out.push_back(*l);
    return out;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

class DesktopSession {
 public:
  static DesktopSession& get() {
    static DesktopSession session;
    return session;
  }
  bool ok() const { return ok_; }
  const std::string& display() const { return display_; }
  const std::filesystem::path& applications() const { return applications_; }

  // What the programs started on the desktop get on top of our environment.
  static std::vector<std::string> child_env() { return {"XDG_DATA_DIRS=/usr/local/share/:/usr/share/"}; }

  // A desktop file in the user's folder, and one in a folder of the system's (only root may
  // write it), which outranks the user's.
  void write_desktop_file(const std::string& id, const std::string& body) const {
    std::ofstream(applications_ / (id + ".desktop")) << "[Desktop Entry]\nType=Application\n" << body;
  }
  std::filesystem::path system_applications() const { return home_.path() / "dirs" / "applications"; }
  void write_system_desktop_file(const std::string& id, const std::string& body) const {
    const auto folder = system_applications();
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
    const auto file = folder / (id + ".desktop");
    std::ofstream(file) << "[Desktop Entry]\nType=Application\n" << body;
    std::filesystem::permissions(file, std::filesystem::perms(0644));
  }
  // The Exec line that starts cu_app.py with `operands` (its mode and what tells one program
  // of it from another): the desktop file of exactly those programs.
  static std::string exec(const std::string& operands) {
    return std::string("Exec=/usr/bin/python3 ") + CU_APP_PY + " " + operands + "\n";
  }

 private:
  DesktopSession() {
    if (!xvfb_.ready() || !bus_.ready()) return;
    display_ = ":" + xvfb_.line();
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.line().c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::unsetenv("NO_AT_BRIDGE");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("XDG_SESSION_TYPE", "x11", 1);

    applications_ = home_.path() / "data" / "applications";
    std::filesystem::create_directories(applications_);
    std::filesystem::create_directories(home_.path() / "dirs");
    ::setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);
    // Our desktop files only for us; the programs keep the system's themes and schemas.
    ::setenv("XDG_DATA_DIRS", (home_.path() / "dirs").c_str(), 1);
    openbox_.emplace(std::vector<std::string>{"openbox", "--sm-disable"}, child_env(), false);
    ok_ = wait_for_window_manager();
  }

  bool wait_for_window_manager() {
    xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      return false;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const char name[] = "_NET_SUPPORTING_WM_CHECK";
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
    const bool up = atom && test_support::wait_until(
                                [&] {
                                  auto* reply = xcb_get_property_reply(
                                      c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
                                  const bool set = reply && xcb_get_property_value_length(reply) == 4;
                                  std::free(reply);
                                  return set;
                                },
                                std::chrono::seconds(20));
    std::free(atom);
    xcb_disconnect(c);
    return up;
  }

  // Before the session bus starts: the accessibility bus it starts puts its socket in the
  // runtime folder, and each desktop needs its own.
  static bool private_runtime_dir(const base::TempDir& home) {
    std::filesystem::create_directories(home.path() / "run");
    std::filesystem::permissions(home.path() / "run", std::filesystem::perms::owner_all);
    return ::setenv("XDG_RUNTIME_DIR", (home.path() / "run").c_str(), 1) == 0;
  }

  base::TempDir home_;
  bool runtime_dir_ = private_runtime_dir(home_);
  test_support::LineChild xvfb_{{"Xvfb", "-displayfd", "{fd}", "-screen", "0", "2560x1600x24", "-nolisten", "tcp",
                                 "-noreset", "+extension", "Composite"}};
  test_support::LineChild bus_{{"dbus-daemon", "--session", "--nofork", "--print-address={fd}"}};
  std::optional<Child> openbox_;
  std::string display_;
  std::filesystem::path applications_;
  bool ok_ = false;
};

// Writes a property on a window of another client, as any X client may: 8-bit text, or 32-bit
// cardinals. Whether the server took it.
inline bool set_window_property(std::uint32_t window, const std::string& name, const std::string& text) {
  xcb_connection_t* c = xcb_connect(DesktopSession::get().display().c_str(), nullptr);
  auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(name.size()), name.data()), nullptr);
  auto* utf8 = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 11, "UTF8_STRING"), nullptr);
  const xcb_atom_t type = name == "WM_CLASS" ? xcb_atom_t(XCB_ATOM_STRING) : utf8 ? utf8->atom : 0;
  auto* error =
      atom ? xcb_request_check(c, xcb_change_property_checked(c, XCB_PROP_MODE_REPLACE, window, atom->atom, type, 8,
                                                              std::uint32_t(text.size()), text.data()))
           : nullptr;
  const bool ok = atom && !error;
  std::free(error);
  std::free(utf8);
  std::free(atom);
  xcb_disconnect(c);
  return ok;
}
inline bool set_window_property(std::uint32_t window, const std::string& name, std::uint32_t cardinal) {
  xcb_connection_t* c = xcb_connect(DesktopSession::get().display().c_str(), nullptr);
  auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(name.size()), name.data()), nullptr);
  auto* error = atom ? xcb_request_check(c, xcb_change_property_checked(c, XCB_PROP_MODE_REPLACE, window, atom->atom,
                                                                        XCB_ATOM_CARDINAL, 32, 1, &cardinal))
                     : nullptr;
  const bool ok = atom && !error;
  std::free(error);
  std::free(atom);
  xcb_disconnect(c);
  return ok;
}

// One cu_app.py program on the session's display: python3 runs it with `args`, or `args` is the
// whole command (a launcher of the test's own that runs it).
class AppProcess {
 public:
  enum class Command { kPython, kAsGiven };
  explicit AppProcess(std::vector<std::string> args, Command how = Command::kPython)
      : child_(how == Command::kPython ? command(std::move(args)) : std::move(args), DesktopSession::child_env(),
               true) {
    if (auto ready = child_.wait_for("ready ", std::chrono::seconds(20))) {
      unsigned long pid = 0, xid = 0;
      if (std::sscanf(ready->c_str(), "ready %lu %lu", &pid, &xid) == 2) {
        pid_ = static_cast<std::int32_t>(pid);
        window_ = static_cast<std::uint32_t>(xid);
      }
    }
  }
  bool ok() const { return window_ != 0; }
  std::int32_t pid() const { return pid_; }
  std::uint32_t window() const { return window_; }
  Child& output() { return child_; }

 private:
  static std::vector<std::string> command(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", CU_APP_PY});
    return args;
  }
  Child child_;
  std::int32_t pid_ = 0;
  std::uint32_t window_ = 0;
};

}  // namespace cu_test
