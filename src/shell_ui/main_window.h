#pragma once
// The main window: closing it hides it (leaving full screen first), the front end reveals it
// once its first screen is built, and every trigger that wants it brings it forward through
// focus_main_window.
//
// Thread-safety: install, hide_main_window, handle_window_event and reveal_main_window run
// on the main thread. focus_main_window and reveal_if_painted may run on any thread: they
// touch the window only through the framework, which forwards to the main thread. The
// HiddenLaunch flags and the pending-hide flag are atomics; PendingFullscreenHide owns the
// fallback timers and cancels them when the program exits.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "framework/timers.h"

namespace framework {
class App;
struct WindowEvent;
}  // namespace framework

namespace shell_ui {

// A hide asked for while the window was in full screen and not carried out yet. The window
// manager's report that full screen has ended and a fallback 2 s later race for the flag;
// whoever exchanges it first hides the window.
class PendingFullscreenHide {
 public:
  PendingFullscreenHide() = default;
  PendingFullscreenHide(const PendingFullscreenHide&) = delete;
  PendingFullscreenHide& operator=(const PendingFullscreenHide&) = delete;
  ~PendingFullscreenHide() { stop(); }

  const std::shared_ptr<std::atomic<bool>>& flag() const { return pending_; }
  // Sets a fallback timer that hides `window_label` after 2 s unless the flag was taken;
  // drops the fallbacks that are over.
  void start_fallback(framework::App& app, std::string window_label);
  // Cancels every fallback (a running one has finished on return); none hides the window
  // afterwards.
  void stop();

 private:
  struct Fallbacks {
    bool stopping = false;
    std::vector<framework::Timer> timers;
  };
  std::shared_ptr<std::atomic<bool>> pending_ = std::make_shared<std::atomic<bool>>(false);
  base::Guarded<Fallbacks> fallbacks_;
};

// Registers PendingFullscreenHide and the observer of the window leaving full screen.
// Called once, during the set-up step.
void install(framework::App& app, std::string_view window_label);

// Hides the window; a window in full screen leaves it first and is hidden once it has (or
// after 2 s). Failures are ignored.
void hide_main_window(framework::App& app, std::string_view window_label);

}  // namespace shell_ui

// The window-event callback: a close request of "main" keeps the window and hides it
// instead; every other event is left to the framework.
void handle_window_event(framework::App& app, framework::WindowEvent& event);

// The front end has built its first screen: marks it painted and brings main forward unless
// the launch is hidden, the start-up update holds the window back, or main has been shown
// already (the user may have closed it since).
void reveal_main_window(framework::App& app);

// Brings main forward once the front end has painted, unless the launch is still hidden or
// main has been shown already.
void reveal_if_painted(framework::App& app);

// Clears the hidden-launch flag, then shows main and gives it the focus (un-minimised, with
// the X server's time) when it exists. Failures of the window operations are ignored.
void focus_main_window(framework::App& app);
