#pragma once
// A descriptor another thread makes readable to end a poll: the wait on a child, a pipe or a
// deadline includes it instead of waking now and then to look at a flag.
//
// WakeFd: an eventfd; set() from any thread makes it readable until clear(). Holding no
// descriptor (the system had none to give) it still works as a flag, and a poll on fd() -1 is
// passed over, so waits fall back to their own deadline.
// CancelFlag: a flag that, once set, stays set and keeps its descriptor readable.
// Both are safe from any thread.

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
  UniqueFd fd_;
};

class CancelFlag {
 public:
  explicit CancelFlag(bool set = false) : set_(set) {
    if (set) wake_.set();
  }

  [[nodiscard]] bool load() const { return set_.load(); }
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
  // Blocks until the flag is set or `limit` has passed; whether it is set.
  [[nodiscard]] bool wait_for(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!load()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd(), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX)));
    }
    return true;
  }

 private:
  std::atomic<bool> set_;
  WakeFd wake_;
};

}  // namespace base
