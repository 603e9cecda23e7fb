#pragma once
// The bodies of the plugin commands that show and change installed plugins: the list, the
// switch, approval by hash, revoking and removing, and the names of a plugin's declared servers.
// Each runs on the blocking pool; the changing ones hold the state lock (state.h) for their
// read-modify-write and stop or reconcile servers outside it.
//
// Thread-safety: any number at once; the state lock serialises the store's changes.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "plugins/evaluate.h"

namespace framework {
class App;
}

namespace plugins {

struct PluginsList {
  bool executables_allowed = false;
  std::string plugins_dir;
  std::vector<PluginView> plugins;
};
[[nodiscard]] nlohmann::ordered_json to_json(const PluginsList& list);

[[nodiscard]] base::Result<PluginsList> list_inner(framework::App& app);
[[nodiscard]] base::Result<PluginView> set_enabled_inner(framework::App& app, std::string_view name, bool enabled);
[[nodiscard]] base::Result<PluginView> approve_inner(framework::App& app, std::string_view name, std::string_view hash);
[[nodiscard]] base::Result<PluginView> revoke_inner(framework::App& app, std::string_view name);
[[nodiscard]] base::Status remove_inner(framework::App& app, std::string_view name, bool keep_data);

// The declared names of the installed plugin's servers in byte order; empty when it is not
// installed or its manifest does not resolve.
[[nodiscard]] std::vector<std::string> mcp_names_of(const framework::App& app, std::string_view name);

}  // namespace plugins
