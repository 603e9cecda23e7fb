// The session registry: its lifetime, the readers' stop switches and the session ids.
#include <atomic>

#include "agent_cli/internal/session_io.h"
#include "agent_cli/vizari_cli.h"

namespace agent_cli {

VizariCliState::~VizariCliState() {
  // A session still running would keep its monitor waiting for ever.
  kill_every_session(*this);
  threads_.join_all();
}

std::shared_ptr<SessionStop> VizariCliState::session_stop(const std::string& id) {
  return stops_.with_lock([&](auto& map) {
    auto& slot = map[id];
    if (!slot) slot = std::make_shared<SessionStop>();
    return slot;
  });
}

void VizariCliState::forget_session_stop(const std::string& id) {
  stops_.with_lock([&](auto& map) { map.erase(id); });
}

}  // namespace agent_cli
