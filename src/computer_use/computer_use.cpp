#include "computer_use/computer_use.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace computer_use {

void cu_stop(framework::App&, ComputerUseState& state, std::string_view reason) {
  std::lock_guard lock(state.mutex);
  state.last_stop_reason = std::string(reason);
}

base::Result<nlohmann::json> cu_grant(framework::App&, ComputerUseState& state, const std::string& conversation_id,
                                      const std::vector<std::string>& apps) {
  std::lock_guard lock(state.mutex);
  auto& granted = state.granted_apps[conversation_id];
  for (const auto& a : apps) {
    if (std::find(granted.begin(), granted.end(), a) == granted.end()) granted.push_back(a);
  }
  return nullptr;
}

}  // namespace computer_use
