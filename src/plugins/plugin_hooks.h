#pragma once
// What the hook runner needs of installed plugins: a plugin's hooks with its folders, the
// variables its commands see, and the reaction to the switch that allows plugin programs.
// Until plugins can be installed no plugin has hooks to give, so every lookup is refused.
//
// Thread-safety: pure functions; safe from any thread.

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
  std::filesystem::path install_dir;
  std::filesystem::path data_dir;
  nlohmann::json hooks;

  // `command` with each "${NAME}" of plugin_env replaced by its value, one variable after another.
  [[nodiscard]] std::string expand(std::string_view command) const;
};

// The installed plugin's hooks, or the German refusal naming the plugin.
[[nodiscard]] base::Result<PluginHooks> resolve_plugin_hooks(const framework::App& app, std::string_view name,
                                                             std::string_view hash);

// VIZARI_PLUGIN_DATA, VIZARI_PLUGIN_ROOT, ZORV_PLUGIN_DATA, ZORV_PLUGIN_ROOT, in this order.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> plugin_env(const std::filesystem::path& install_dir,
                                                                          const std::filesystem::path& data_dir);

// Called after the switch that allows plugin programs changed; nothing to stop while no plugin
// declares servers.
void on_executables_policy(const framework::App& app, bool allowed);

}  // namespace plugins
