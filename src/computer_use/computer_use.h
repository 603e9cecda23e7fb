#pragma once
// Computer use, as far as the application shell needs it now: the managed state, the
// stop command and per-conversation app grants. The session machinery comes later; until
// then there is never a running session to stop.
//
// Thread-safety: the state guards its data with its own lock.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace framework {
class App;
}

namespace computer_use {

class ComputerUseState {
 public:
  std::mutex mutex;
  std::map<std::string, std::vector<std::string>> granted_apps;  // by conversation
  std::string last_stop_reason;
};

// Stops the running computer-use session, if any, for `reason`.
void cu_stop(framework::App& app, ComputerUseState& state, std::string_view reason = "user");
// Grants `apps` to the conversation; answers null.
base::Result<nlohmann::json> cu_grant(framework::App& app, ComputerUseState& state, const std::string& conversation_id,
                                      const std::vector<std::string>& apps);

}  // namespace computer_use
