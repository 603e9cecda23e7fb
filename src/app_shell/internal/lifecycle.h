#pragma once
// The application's life cycle: the one-time setup step when the loop is ready, the reveal
// watchdog that shows main about 5 s after start, the run-event callback (reopen, exit
// request, exit) and what a second launch does.
//
// Thread-safety: setup_application, handle_run_event and focus_on_second_instance run on the
// main thread; the watchdog's looks run on the runtime's timers and only read atomic flags and
// ask the framework, which forwards window operations to the main thread.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "framework/app.h"
#include "framework/timers.h"

namespace app_shell {

// The setup step, in its fixed order; each step is logged as "[setup] <function>" (debug).
// Fails only when the run-time capability is refused.
base::Status setup_application(framework::App& app);

// The watchdog: 5 s after it is made, then every 250 ms for up to 60 s more while the start-up
// update runs, it shows main unless the launch was hidden or main is missing or already
// visible. stop() (or destroying it) ends it; a look under way has finished on return.
class RevealWatchdog {
 public:
  explicit RevealWatchdog(framework::App& app);
  RevealWatchdog(const RevealWatchdog&) = delete;
  RevealWatchdog& operator=(const RevealWatchdog&) = delete;
  ~RevealWatchdog() { stop(); }

  void stop() { timer_.cancel(); }
  // Neither done nor stopped.
  [[nodiscard]] bool waiting() const { return timer_.pending(); }

 private:
  void look();

  framework::App& app_;
  // Touched only by look(); the timer runs one look at a time.
  std::optional<std::chrono::steady_clock::time_point> waited_from_;
  framework::Timer timer_;
};

// Reopen focuses main (unless dictation owns the activation); an exit request with the
// restart code sets the restart flag; the exit runs the stop functions in their order, each
// logged as "[exit] <function>" (debug).
void handle_run_event(framework::App& app, framework::RunEvent& event);

// The framework's restart request carries this exit code.
inline constexpr int kRestartExitCode = 2147483647;

// A second launch only brings main forward; its arguments arrive through the deep-link path.
void focus_on_second_instance(framework::App& app, const std::vector<std::string>& argv,
                              const std::filesystem::path& cwd);

}  // namespace app_shell
