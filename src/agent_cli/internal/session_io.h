#pragma once
// What the session threads share inside the agent CLI host: the stop switch of a session's
// blocked threads, and killing every registered session.

#include <poll.h>

#include <atomic>
#include <chrono>

#include "agent_cli/vizari_cli.h"
#include "base/wake_fd.h"

namespace vizari_cli {

// A one-way switch a session's blocked threads can poll beside their pipe: once fired it stays
// readable, so every thread that polls it sees it. It also counts the session's line readers,
// waking the monitor as each one ends. Safe from any thread.
class SessionStop {
 public:
  void fire() { fired_.store(true); }
  [[nodiscard]] bool fired() const { return fired_.load(); }
  // The session's line readers still running; the monitor stops them only once they outstay it.
  void reader_started() { readers_.fetch_add(1); }
  void reader_ended() {
    readers_.fetch_sub(1);
    reader_gone_.set();
  }
  [[nodiscard]] int readers() const { return readers_.load(); }
  // Blocks until no reader is left or `deadline` passes.
  void wait_readers_ended(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      // Cleared before the count is read, so an end after the read still wakes the poll.
      reader_gone_.clear();
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (readers() <= 0 || left.count() <= 0) return;
      pollfd p{reader_gone_.fd(), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(left.count()));
    }
  }
  // -1 when no eventfd could be made; pollers then only see their pipe.
  [[nodiscard]] int fd() const { return fired_.fd(); }

 private:
  base::CancelFlag fired_;
  base::WakeFd reader_gone_;
  std::atomic<int> readers_{0};
};

// Marks every registered session killed and sends SIGKILL to each group not yet reaped.
void kill_every_session(VizariCliState& state);

}  // namespace vizari_cli
