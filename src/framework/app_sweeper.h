#pragma once
// A periodic clean-up owned by the application: one pass at once, then one every period on the
// blocking pool, on base's clock (so tests move a fake clock); the application's exit or its
// destruction cancels it, so a pass never runs into a destroyed application or static destruction.
//
// Thread-safety: start_app_sweeper is called during set-up; the pass runs on the blocking pool.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "framework/app.h"
#include "framework/timers.h"

namespace framework {

// Tag tells one application's sweepers apart: each tag is one managed state.
template <class Tag>
class AppSweeper {
 public:
  AppSweeper(std::chrono::seconds period, std::string label, std::function<void()> pass)
      : timer_(timers().every(std::chrono::seconds(0), period, std::move(label), std::move(pass),
                              TimerRuns::OnBlockingPool)) {}

  void stop() { timer_.cancel(); }

 private:
  Timer timer_;
};

// Starts the sweeper of Tag unless the application already has one.
template <class Tag>
void start_app_sweeper(App& app, const std::string& state_name, std::chrono::seconds period,
                       std::function<void()> pass) {
  if (app.state<AppSweeper<Tag>>()) return;
  auto sweeper = std::make_shared<AppSweeper<Tag>>(period, state_name, std::move(pass));
  if (!app.states().manage(sweeper, state_name)) return;
  app.on_run_event([sweeper](RunEvent& e) {
    if (e.kind == RunEventKind::Exit) sweeper->stop();
  });
  // An application destroyed without an exit (tests) stops it too, before its states go: a pass
  // still running then finds them whole.
  app.on_destroy([weak = std::weak_ptr<AppSweeper<Tag>>(sweeper)] {
    if (auto s = weak.lock()) s->stop();
  });
}

}  // namespace framework
