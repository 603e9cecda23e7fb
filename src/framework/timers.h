#pragma once
// Timers on the runtime: one-shot and repeating callbacks at a time read from base::clock(), so
// no thread exists only to sleep. Sweeps, janitors, tickers and grace periods use these.
//
// - Deadlines are in base::clock()'s steady time. With the real clock one Asio steady timer on
//   the runtime waits for the earliest deadline. With a base::FakeClock installed, timers fire
//   when FakeClock::advance() reaches their deadline; advance() returns once every callback it
//   made due (and any they made due in turn) has returned. A timer whose deadline has already
//   passed fires at once.
// - Callbacks run on the runtime's executor (TimerRuns::OnExecutor, the default), where they
//   must not block; those that wait on disk, children or the network ask for
//   TimerRuns::OnBlockingPool and run on the runtime's blocking pool instead. Callbacks due at
//   the same time start in deadline order (equal deadlines: the order they were set).
// - A repeating timer waits `period` from the moment its callback returned (a fixed delay, so a
//   clock jump or a slow callback never makes a burst of catch-up calls).
// - The Timer handle is owned by the caller. cancel(), or dropping the handle, means the callback
//   never runs afterwards, and a callback running on another thread has returned when cancel()
//   returns. From inside its own callback cancel() only stops later calls. The callback (and
//   what it captured) is destroyed by cancel() or, for a one-shot, after it ran.
// - Runtime::shutdown() cancels every timer first (waiting for running callbacks); timers set
//   after that never fire.
//
// Thread-safety: all members are thread-safe; a single Timer handle is used by one thread at a
// time, like any value.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace framework {

class Runtime;

enum class TimerRuns { OnExecutor, OnBlockingPool };

class Timer {
 public:
  Timer() noexcept = default;
  Timer(Timer&& other) noexcept = default;
  Timer& operator=(Timer&& other) noexcept;
  ~Timer();

  // The callback does not run after this returns (see above); safe to call more than once.
  void cancel();
  // Set and not yet cancelled; a one-shot stops being pending once its callback has started.
  [[nodiscard]] bool pending() const;

  struct Entry;
  struct Service;

 private:
  friend class Timers;
  Timer(std::shared_ptr<Service> service, std::shared_ptr<Entry> entry) noexcept;
  std::shared_ptr<Service> service_;
  std::shared_ptr<Entry> entry_;
};

using TimerCallback = std::move_only_function<void()>;
using TimerDuration = std::chrono::steady_clock::duration;

// The timers of one runtime (Runtime::timers()). `label` names the callback in the line a
// panic escaping it leaves.
class Timers {
 public:
  explicit Timers(Runtime& runtime);
  ~Timers();
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  // Once, `delay` from now (base::clock().steady_now()).
  [[nodiscard]] Timer after(TimerDuration delay, std::string label, TimerCallback fn,
                            TimerRuns runs = TimerRuns::OnExecutor);
  // Once, at `deadline` in base::clock()'s steady time.
  [[nodiscard]] Timer at(std::chrono::steady_clock::time_point deadline, std::string label, TimerCallback fn,
                         TimerRuns runs = TimerRuns::OnExecutor);
  // First `first` from now, then `period` after each call returned. `period` must be positive.
  [[nodiscard]] Timer every(TimerDuration first, TimerDuration period, std::string label, TimerCallback fn,
                            TimerRuns runs = TimerRuns::OnExecutor);

  // Cancels every timer, waiting for running callbacks (except the caller's own); later timers
  // never fire. Runtime::shutdown calls it.
  void shutdown();

 private:
  Timer schedule(std::shared_ptr<Timer::Entry> entry);
  std::shared_ptr<Timer::Service> service_;
};

// The process-wide runtime's timers.
Timers& timers();

}  // namespace framework
