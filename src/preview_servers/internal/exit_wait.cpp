#include "preview_servers/internal/exit_wait.h"

#include <poll.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "base/wake_fd.h"
#include "framework/runtime.h"

namespace preview_servers::internal {
namespace {

// Held by the timer's callback alone: the flag is set once the callback is gone, after it ran
// or when the runtime's shutdown drops it unrun, so no wait outlives the runtime.
class SetWhenDropped {
 public:
  explicit SetWhenDropped(std::shared_ptr<base::CancelFlag> flag) : flag_(std::move(flag)) {}
  SetWhenDropped(const SetWhenDropped&) = delete;
  SetWhenDropped& operator=(const SetWhenDropped&) = delete;
  ~SetWhenDropped() { flag_->store(true); }

 private:
  std::shared_ptr<base::CancelFlag> flag_;
};

}  // namespace

bool wait_for_exit(const AgentServer& server, Instant deadline) {
  if (!server.running()) return true;
  auto due = std::make_shared<base::CancelFlag>();
  framework::Timer timer = framework::runtime().timers().at(deadline, "preview-server-wait",
                                                            [held = std::make_shared<SetWhenDropped>(due)] {});
  pollfd fds[2] = {{server.exit_status->fd(), POLLIN, 0}, {due->fd(), POLLIN, 0}};
  const int limit = server.exit_status->poll_limit(due->poll_limit(-1));
  while (server.running() && !due->load()) {
    if (::poll(fds, 2, limit) < 0 && errno != EINTR) break;
  }
  timer.cancel();
  return !server.running();
}

}  // namespace preview_servers::internal
