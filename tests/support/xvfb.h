#pragma once
// One private X server (Xvfb -displayfd) for the whole test process, with GTK opened on it
// (GTK opens once per process), and a way to run the GTK loop until something happens.
// Single-threaded: the thread that opens it is GTK's main thread.

#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace test_support {

class XvfbDisplay {
 public:
  // Started on first use; ok() tells whether the server and GTK came up.
  static XvfbDisplay& get() {
    static XvfbDisplay display;
    return display;
  }
  const std::string& name() const { return name_; }
  bool ok() const { return !name_.empty(); }

  ~XvfbDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

 private:
  XvfbDisplay() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    const std::string fd = std::to_string(fds[1]);
    std::vector<const char*> argv = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten",
                                     "tcp", nullptr};
    const int spawned = ::posix_spawnp(&pid_, "Xvfb", nullptr, nullptr, const_cast<char**>(argv.data()), environ);
    ::close(fds[1]);
    if (spawned != 0) {
      pid_ = -1;
      ::close(fds[0]);
      return;
    }
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) return;
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus to wait for
    if (gtk_init_check(nullptr, nullptr)) name_ = ":" + number;
  }

  pid_t pid_ = -1;
  std::string name_;
};

// Runs the GTK loop until `done` holds (true) or about `seconds` passed (false).
inline bool pump_until(const std::function<bool()>& done, double seconds = 5) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) ::usleep(2000);
  }
  return true;
}

}  // namespace test_support
