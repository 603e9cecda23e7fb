// Stand-in until the session threads land: nothing runs yet.
#include <atomic>

#include "agent_cli/vizari_cli.h"

namespace vizari_cli {

VizariCliState::~VizariCliState() { threads_.join_all(); }

void stop_all_processes(VizariCliState&) {}

std::string next_session_id() {
  static std::atomic<std::uint64_t> counter{1};
  return std::to_string(counter.fetch_add(1));
}

}  // namespace vizari_cli

namespace vizari_cli {

class StdinQueue {};

StdinSender::StdinSender(std::shared_ptr<StdinQueue> queue) : queue_(std::move(queue)) {}
StdinSender::StdinSender(const StdinSender&) = default;
StdinSender& StdinSender::operator=(const StdinSender&) = default;
StdinSender::StdinSender(StdinSender&&) noexcept = default;
StdinSender& StdinSender::operator=(StdinSender&&) noexcept = default;
StdinSender::~StdinSender() = default;
void StdinSender::release() {}

}  // namespace vizari_cli
