#pragma once
// How the web view renders, recorded once at start-up, and the diagnostics record the
// front end shows.
//
// Thread-safety: the decision is written once before commands run, then only read.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace commands::render_path {

struct Decision {
  std::string render_path;  // "native" on this platform
  std::optional<bool> render_node_present;
};

// Records the decision; later calls are ignored.
void record_decision(Decision decision);

// {"renderPath","renderNodePresent","webkitEnv":{"dmabufDisabled","compositingDisabled"},
//  "webkitVersion"} in that order.
nlohmann::ordered_json render_diagnostics();

}  // namespace commands::render_path
