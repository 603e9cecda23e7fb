#pragma once
// The owner of a family of worker threads: each body runs behind the panic barrier and with an
// alternate signal stack, ended threads are joined as new ones start, and wait_idle/join_all
// join the rest. The group does not stop its threads: whoever owns it asks them to end (a flag,
// an eventfd, a closed pipe) before waiting. The destructor joins, so no thread outlives the
// group.
//
// Thread-safety: start, running and wait_idle are safe from any thread, also from a thread of
// the group itself (it never joins itself); join_all and the destructor not from inside.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/panic_barrier.h"
#include "base/signal_stack.h"

namespace base {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup() { join_all(); }

  // Runs body on a new thread; throws std::system_error when no thread can start, as
  // std::thread does, and then nothing of body runs.
  void start(std::string_view label, std::function<void()> body) {
    std::list<std::thread> ended;
    {
      std::lock_guard lock(mutex_);
      ended.splice(ended.end(), ended_);
      auto it = threads_.emplace(threads_.end());
      try {
        *it = start_thread([this, it, label = std::string(label), body = std::move(body)] {
          guard_os_callback(label, body);
          std::lock_guard done(mutex_);
          ended_.splice(ended_.end(), threads_, it);
          idle_.notify_all();
        });
      } catch (...) {
        threads_.erase(it);
        join(ended);
        throw;
      }
    }
    join(ended);
  }

  // Threads not yet ended.
  [[nodiscard]] std::size_t running() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }

  // Blocks until every thread has ended, at most `limit`; true when none is left.
  bool wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [&] { return threads_.empty(); });
  }

  // Waits for every thread, however long it takes, and joins it.
  void join_all() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return threads_.empty(); });
    std::list<std::thread> ended;
    ended.splice(ended.end(), ended_);
    lock.unlock();
    join(ended);
  }

 private:
  static void join(std::list<std::thread>& threads) {
    for (auto& t : threads) {
      if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    }
  }

  // Guards both lists; a thread moves itself from threads_ to ended_ as its last step.
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::list<std::thread> threads_;
  std::list<std::thread> ended_;
};

}  // namespace base
