#pragma once
// What the hook runner may run of an installed plugin, decided at the moment of use: its hooks
// only while it is installed, switched on, approved, unchanged and allowed by the organisation;
// the four variables its commands see; and the reaction to the organisation switching plugin
// programs off, which stops every running plugin server through the local MCP servers.
//
// Thread-safety: resolve_plugin_hooks evaluates afresh and takes no lock but the install
// guard's look-up; any number may run at once. on_executables_policy returns at once; its
// reconciling thread belongs to the application's PluginsState (state.h), which joins it.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace framework {
class App;
}

namespace plugins {

struct PluginHooks {
  std::filesystem::path root;  // the install folder
  std::filesystem::path data;  // the plugin's data folder
  std::string hash;            // the approval hash as computed now
  nlohmann::json hooks;        // the merged event map that entered the hash

  // `command` with each "${NAME}" of plugin_env replaced by its value, one variable after another.
  [[nodiscard]] std::string expand(std::string_view command) const;
};

// The installed plugin's hooks, or the German refusal naming the plugin.
[[nodiscard]] base::Result<PluginHooks> resolve_plugin_hooks(const framework::App& app, std::string_view name,
                                                             std::string_view hash);

// VIZARI_PLUGIN_DATA, VIZARI_PLUGIN_ROOT, ZORV_PLUGIN_DATA, ZORV_PLUGIN_ROOT, in this order.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> plugin_env(const std::filesystem::path& install_dir,
                                                                          const std::filesystem::path& data_dir);

// Called after the switch that allows plugin programs was set; when it went off, the declared
// servers are reconciled on a thread of their own, which stops every plugin server.
void on_executables_policy(framework::App& app, bool allowed);

}  // namespace plugins
