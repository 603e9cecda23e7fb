/*
 * Runs one piece of start-up work and an optional follow-up on a single background thread, and
 * lets other threads wait for either stage. One process-wide cell holds the state: the thread
 * raises path_done_ after the work and done_ after the follow-up, and waiters sleep on a shared
 * condition variable until their flag is set. Joining signals an eventfd, so that the work can
 * stop early, and then waits for the thread.
 */
#include "base/child_environment.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include "base/panic_barrier.h"
#include "base/signal_stack.h"
#include "base/unique_fd.h"

namespace base {
namespace {

// The settling thread starts children itself (the probe, the warm-ups): it never waits for itself.
thread_local bool on_settling_thread = false;

class Settling {
 public:
  ~Settling() { join(); }

  void start(std::function<void(int)> work, std::function<void()> then) {
    // The lock is held while the thread is created, so thread_ is assigned before join() can move
    // it out.
    std::lock_guard lock(mutex_);
    started_ = true;
    cancel_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    thread_ = base::start_thread([this, work = std::move(work), then = std::move(then)] {
      on_settling_thread = true;
      base::guard_os_callback("child-environment", [&] { work(cancel_.get()); });
      bool leaving;
      {
        std::lock_guard settled(mutex_);
        // Read under the lock that publishes path_done_: a join() that came earlier makes the
        // thread skip the follow-up, while one that comes later waits for it to finish.
        leaving = leaving_;
        path_done_ = true;
      }
      settled_.notify_all();
      if (then && !leaving) base::guard_os_callback("child-environment", then);
      {
        std::lock_guard settled(mutex_);
        done_ = true;
      }
      settled_.notify_all();
    });
  }

  void await() {
    if (on_settling_thread) return;
    std::unique_lock lock(mutex_);
    if (started_) settled_.wait(lock, [this] { return done_; });
  }

  void await_path() {
    if (on_settling_thread) return;
    std::unique_lock lock(mutex_);
    if (started_) settled_.wait(lock, [this] { return path_done_; });
  }

  void join() {
    // Moved out under the lock but joined outside it: the settling thread needs mutex_ to set its
    // flags, so joining with the lock held would deadlock. A second call, such as the destructor's
    // after an explicit join, finds nothing joinable and returns.
    std::thread thread;
    {
      std::lock_guard lock(mutex_);
      leaving_ = true;
      thread = std::move(thread_);
    }
    if (!thread.joinable()) return;
    const std::uint64_t one = 1;
    if (cancel_) (void)!::write(cancel_.get(), &one, sizeof one);
    thread.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable settled_;
  bool started_ = false;
  bool path_done_ = false;
  bool done_ = false;
  bool leaving_ = false;
  // Written once by join(); the work polls it (-1 when eventfd failed: the work then runs out).
  base::UniqueFd cancel_;
  std::thread thread_;
};

Settling& settling() {
  static Settling cell;
  return cell;
}

}  // namespace

void settle_child_environment(std::function<void(int)> work, std::function<void()> then) {
  settling().start(std::move(work), std::move(then));
}

void await_child_environment() { settling().await(); }

void await_child_path() { settling().await_path(); }

void join_child_environment() { settling().join(); }

}  // namespace base
