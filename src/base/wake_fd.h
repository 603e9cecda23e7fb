#pragma once
// A descriptor another thread makes readable to end a poll: the wait on a child, a pipe or a
// deadline includes it instead of waking now and then to look at a flag.
//
// WakeFd: an eventfd; set() from any thread makes it readable until clear(). When the system
// had no descriptor to give, fd() is -1 (a poll passes over it) and poll_limit() bounds each
// wait, so the waiter still looks at its flag now and then and no stop hangs.
// CancelFlag: a flag that, once set, stays set and keeps its descriptor readable.
// RunningCount: the workers still running, whose end another thread waits for.
// All are safe from any thread.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/unique_fd.h"

namespace base {

class WakeFd {
 public:
  WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  [[nodiscard]] int fd() const { return fd_.get(); }
  // How long a poll that includes fd() may block when it wants `wanted_ms` (-1: no limit).
  [[nodiscard]] int poll_limit(int wanted_ms) const {
    if (fd_) return wanted_ms;
    return wanted_ms < 0 ? kFallbackMs : std::min(wanted_ms, kFallbackMs);
  }
  void set() {
    const std::uint64_t one = 1;
    // A full counter is readable already; nothing else can fail here.
    if (fd_) (void)!::write(fd_.get(), &one, sizeof one);
  }
  void clear() {
    std::uint64_t count;
    if (fd_) (void)!::read(fd_.get(), &count, sizeof count);
  }
  // Whether set() came since the last clear(), without clearing it.
  [[nodiscard]] bool is_set() const {
    pollfd p{fd_.get(), POLLIN, 0};
    return fd_ && ::poll(&p, 1, 0) > 0;
  }

 private:
  static constexpr int kFallbackMs = 50;
  UniqueFd fd_;
};

class CancelFlag {
 public:
  explicit CancelFlag(bool set = false) : set_(set) {
    if (set) wake_.set();
  }

  [[nodiscard]] bool load() const { return set_.load(); }
  // The flag alone, for a wait that cannot include the descriptor.
  [[nodiscard]] const std::atomic<bool>& flag() const { return set_; }
  // Setting it wakes every wait that includes fd(); clearing it is for a flag reused by a new run.
  void store(bool set) {
    set_.store(set);
    if (set) {
      wake_.set();
    } else {
      wake_.clear();
    }
  }
  [[nodiscard]] int fd() const { return wake_.fd(); }
  [[nodiscard]] int poll_limit(int wanted_ms) const { return wake_.poll_limit(wanted_ms); }
  // Blocks until the flag is set or `limit` has passed; whether it is set.
  [[nodiscard]] bool wait_for(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!load()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd(), POLLIN, 0};
      (void)::poll(&p, 1, poll_limit(static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX))));
    }
    return true;
  }

 private:
  std::atomic<bool> set_;
  WakeFd wake_;
};

class RunningCount {
 public:
  void started() { running_.fetch_add(1); }
  void ended() {
    running_.fetch_sub(1);
    ended_.set();
  }
  [[nodiscard]] int running() const { return running_.load(); }
  // Blocks until none runs or `deadline` passes; whether none runs.
  bool wait_none(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      // Cleared before the count is read, so an end after the read still wakes the poll.
      ended_.clear();
      if (running() <= 0) return true;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{ended_.fd(), POLLIN, 0};
      (void)::poll(&p, 1, ended_.poll_limit(static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX))));
    }
  }

 private:
  std::atomic<int> running_{0};
  WakeFd ended_;
};

}  // namespace base
