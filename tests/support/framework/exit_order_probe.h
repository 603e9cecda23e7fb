#pragma once
// A pool body that outlives the event loop and holds the application by reference, as command
// bodies and the status job do. It waits until either the runtime stops (a far timer's callback
// is destroyed) or the application is destroyed (a destroy hook), and tells which came first.
// Armed on the main thread from the back end's setup; read after the back end returned.

#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "base/wake_fd.h"
#include "framework/app.h"
#include "framework/invoke.h"
#include "framework/runtime.h"

namespace framework_test {

class ExitOrderProbe {
 public:
  enum Verdict { kNone = 0, kAppWholeAtStop = 1, kAppGoneFirst = 2, kTimedOut = 3 };

  // Returns the handler the setup hands back: the probe takes no calls.
  framework::IpcHandler arm(framework::App& app) {
    app.on_destroy([this] { app_gone_.set(); });
    struct SignalWhenDropped {
      base::WakeFd* fd;
      ~SignalWhenDropped() { fd->set(); }
    };
    marker_ = framework::runtime().timers().after(std::chrono::hours(24), "exit-order",
                                                  [s = std::make_shared<SignalWhenDropped>(&stopping_)] {});
    (void)framework::runtime().blocking().submit([this, &app] { watch(app); });
    // A body still queued when the runtime stops is dropped, never run: the exit must find this
    // one under way, however late a loaded machine starts it.
    pollfd started = {started_.fd(), POLLIN, 0};
    (void)::poll(&started, 1, 60'000);
    return [](framework::IpcInvocation&&) { return false; };
  }
  // For a death test's child: 0 when the application was still whole as the runtime stopped;
  // `back_end_status` is what the back end's run returned.
  int exit_status(int back_end_status) const {
    if (back_end_status != 0) return 5;
    return verdict_.load() == kAppWholeAtStop ? 0 : 10 + verdict_.load();
  }

 private:
  void watch(framework::App& app) {
    started_.set();
    pollfd fds[2] = {{app_gone_.fd(), POLLIN, 0}, {stopping_.fd(), POLLIN, 0}};
    if (::poll(fds, 2, 60'000) <= 0) return verdict_.store(kTimedOut);
    if (app_gone_.is_set()) return verdict_.store(kAppGoneFirst);
    // Still whole: a body may read it on its way out.
    (void)app.paths().data_dir.string();
    verdict_.store(kAppWholeAtStop);
  }

  base::WakeFd app_gone_, stopping_, started_;
  framework::Timer marker_;
  std::atomic<Verdict> verdict_{kNone};
};

}  // namespace framework_test
