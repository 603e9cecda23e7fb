#pragma once
// What the session threads share inside the agent CLI host: the stop switch of a session's
// blocked threads, and killing every registered session.

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "agent_cli/vizari_cli.h"
#include "base/unique_fd.h"

namespace vizari_cli {

// A one-way switch a session's blocked threads can poll beside their pipe: once fired it stays
// readable, so every thread that polls it sees it. Safe from any thread.
class SessionStop {
 public:
  SessionStop() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  void fire() {
    if (fired_.exchange(true)) return;
    const std::uint64_t one = 1;
    // Never read, so the counter stays non-zero and the descriptor readable.
    (void)!::write(fd_.get(), &one, sizeof one);
  }
  [[nodiscard]] bool fired() const { return fired_.load(); }
  // The session's line readers still running; the monitor stops them only once they outstay it.
  void reader_started() { readers_.fetch_add(1); }
  void reader_ended() { readers_.fetch_sub(1); }
  [[nodiscard]] int readers() const { return readers_.load(); }
  // -1 when no eventfd could be made; pollers then only see their pipe.
  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  base::UniqueFd fd_;
  std::atomic<bool> fired_{false};
  std::atomic<int> readers_{0};
};

// Marks every registered session killed and sends SIGKILL to each group not yet reaped.
void kill_every_session(VizariCliState& state);

}  // namespace vizari_cli
