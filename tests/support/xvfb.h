#pragma once
// One private X server (Xvfb -displayfd) for the whole test process, with GTK opened on it
// (GTK opens once per process), and a way to run the GTK loop until something happens.
// Single-threaded: the thread that opens it is GTK's main thread.

#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>

#include "support/line_child.h"
#include "support/shell.h"
#include "support/wait_until.h"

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

  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

 private:
  XvfbDisplay() {
    if (!server_.ready()) return;
    ::setenv("DISPLAY", (":" + server_.line()).c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus to wait for
    if (gtk_init_check(nullptr, nullptr)) name_ = ":" + server_.line();
  }

  LineChild server_{{"Xvfb", "-displayfd", "{fd}", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}};
  std::string name_;
};

// Runs the GTK loop until `done` holds (true) or about `seconds` passed (false).
inline bool pump_until(const std::function<bool()>& done, double seconds = 5) {
  return wait_until(
      [&] {
        while (g_main_context_iteration(nullptr, FALSE)) {}
        return done();
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds)));
}

// A shell line's output, read while the GTK loop runs: the command may ask us for a selection.
inline std::string shell_output_pumping(const std::string& command) {
  auto out = std::async(std::launch::async, [command] { return shell_output(command); });
  pump_until([&] { return out.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30);
  return out.get();
}

}  // namespace test_support
