// Injectable clocks, so that long timers (minutes to days) are tested in milliseconds.
// clock() is the process-wide clock every timer reads; tests swap in a FakeClock. Both clocks
// are safe from any thread. set_clock_for_testing must not race with a clock() user holding the
// old reference: swap before starting the code under test and restore after it has stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace base {

class CancelFlag;  // base/wake_fd.h

class Clock {
 public:
  virtual ~Clock();
  virtual std::chrono::steady_clock::time_point steady_now() = 0;
  virtual std::chrono::system_clock::time_point system_now() = 0;
  // Returns false when `cancel` was set before the deadline. The wait includes the flag's
  // descriptor, so it ends the moment the flag is set and wakes for nothing else.
  virtual bool sleep_until(std::chrono::steady_clock::time_point deadline, const CancelFlag& cancel);
  // A plain sleep; with a plain flag, which nothing signals, a sleeper looks at it every 10 ms, so
  // a set flag is noticed within about 50 ms. The program's cancellable waits take a CancelFlag.
  virtual bool sleep_until(std::chrono::steady_clock::time_point deadline,
                           const std::atomic<bool>* cancel = nullptr) = 0;
};

Clock& clock();
// nullptr restores the real clock. The caller keeps ownership.
void set_clock_for_testing(Clock* replacement);

// Time moves only through advance() and set_system(). Sleepers wake when advance() reaches their
// deadline or their cancel flag is set.
class FakeClock : public Clock {
 public:
  FakeClock();
  ~FakeClock() override;

  std::chrono::steady_clock::time_point steady_now() override;
  std::chrono::system_clock::time_point system_now() override;
  using Clock::sleep_until;  // the CancelFlag form looks at the flag as at a plain one
  bool sleep_until(std::chrono::steady_clock::time_point deadline, const std::atomic<bool>* cancel = nullptr) override;

  // Moves both the steady and the system time forward.
  void advance(std::chrono::nanoseconds step);
  // Sets the wall-clock time alone, as a user changing the system time would.
  void set_system(std::chrono::system_clock::time_point now);
  // Threads blocked in sleep_until right now; lets a test advance only once a timer waits.
  std::size_t sleepers();
  // Calls of sleep_until so far; a test waits for it to grow to know a woken timer slept again.
  std::uint64_t sleeps_started();

  // Called after every advance() of any FakeClock, on the advancing thread and outside the
  // clock's lock; the runtime's timers (framework/timers.h) fire what became due. The id is for
  // remove_advance_listener; a call already under way may still finish after removal.
  static std::uint64_t add_advance_listener(std::function<void()> listener);
  static void remove_advance_listener(std::uint64_t id);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::chrono::steady_clock::time_point steady_;
  std::chrono::system_clock::time_point system_;
  std::size_t sleepers_ = 0;
  std::uint64_t sleeps_started_ = 0;
};

}  // namespace base
