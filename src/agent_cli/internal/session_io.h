#pragma once
// What the session threads share inside the agent CLI host: the stop switch of a session's
// blocked threads, and killing every registered session.

#include <chrono>

#include "agent_cli/vizari_cli.h"
#include "base/wake_fd.h"

namespace agent_cli {

// A one-way switch a session's blocked threads can poll beside their pipe: once fired it stays
// readable, so every thread that polls it sees it. It also counts the session's line readers,
// waking the monitor as each one ends. Safe from any thread.
class SessionStop {
 public:
  void fire() { fired_.store(true); }
  [[nodiscard]] bool fired() const { return fired_.load(); }
  // The session's line readers still running; the monitor stops them only once they outstay it.
  void reader_started() { readers_.started(); }
  void reader_ended() { readers_.ended(); }
  [[nodiscard]] int readers() const { return readers_.running(); }
  // Blocks until no reader is left or `deadline` passes.
  void wait_readers_ended(std::chrono::steady_clock::time_point deadline) { (void)readers_.wait_none(deadline); }
  // -1 when no eventfd could be made; pollers then only see their pipe.
  [[nodiscard]] int fd() const { return fired_.fd(); }

 private:
  base::CancelFlag fired_;
  base::RunningCount readers_;
};

// Marks every registered session killed and sends SIGKILL to each group not yet reaped.
void kill_every_session(VizariCliState& state);

}  // namespace agent_cli
