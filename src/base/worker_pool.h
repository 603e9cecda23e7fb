#pragma once
// Up to a fixed number of worker threads that stay for the next job once one is done, so a
// server answering many short requests does not pay for a thread start (and its signal stack)
// on each. A job goes to an idle worker, else to a new one while fewer than the limit run.
//
// Threads: the pool owns its workers (a ThreadGroup); stop() or the destructor lets the idle
// ones end, waits for the busy ones to finish their job and joins them all. Jobs already handed
// out still run. Whoever owns the pool makes a job that may block for long end first (by
// closing what it waits on), as with any thread group.
// Thread-safety: every call from any thread; stop() and the destructor not from a worker.

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/thread_group.h"

namespace base {

class WorkerPool {
 public:
  // `label` names the workers (the system keeps its first 15 bytes) and their panic reports.
  WorkerPool(std::string_view label, std::size_t limit) : label_(label), limit_(limit) {}
  ~WorkerPool() { stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands `job` to an idle worker or to a new one; false, with the job not taken, when `limit`
  // workers are busy or the pool stopped. Throws std::system_error when a needed thread cannot
  // start; the job is dropped then.
  bool try_run(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    if (stopping_) return false;
    if (idle_ > jobs_.size()) {
      jobs_.push_back(std::move(job));
      wake_.notify_one();
      return true;
    }
    if (workers_ >= limit_) return false;
    ++workers_;
    lock.unlock();
    try {
      threads_.start(label_, [this, job = std::move(job)]() mutable { work(std::move(job)); });
    } catch (...) {
      lock.lock();
      --workers_;
      throw;
    }
    return true;
  }

  // Workers alive, busy or idle.
  [[nodiscard]] std::size_t workers() const {
    std::lock_guard lock(mutex_);
    return workers_;
  }

  // No more jobs are taken; the idle workers end and the busy ones after their job; joins them.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      wake_.notify_all();
    }
    threads_.join_all();
  }

 private:
  void work(std::function<void()> job) {
    const std::string name = label_.substr(0, 15);
    ::pthread_setname_np(::pthread_self(), name.c_str());
    for (;;) {
      // A job that escapes with an exception ends the worker behind the panic barrier; the
      // count goes down with it.
      struct Leave {
        WorkerPool& pool;
        bool armed = true;
        ~Leave() {
          if (!armed) return;
          std::lock_guard lock(pool.mutex_);
          --pool.workers_;
        }
      } leave{*this};
      job();
      leave.armed = false;
      job = nullptr;  // what the job holds goes before the worker waits
      std::unique_lock lock(mutex_);
      ++idle_;
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) {
        --workers_;
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
  }

  const std::string label_;
  const std::size_t limit_;
  mutable std::mutex mutex_;  // guards the members below
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;  // handed to idle workers, not yet taken
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  ThreadGroup threads_;  // last: joined before the members above go
};

}  // namespace base
