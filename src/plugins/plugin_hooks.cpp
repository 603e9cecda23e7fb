#include "plugins/plugin_hooks.h"

#include "base/utf8.h"

namespace plugins {

std::string PluginHooks::expand(std::string_view command) const {
  std::string out(command);
  for (const auto& [name, value] : plugin_env(install_dir, data_dir)) {
    const std::string placeholder = "${" + name + "}";
    for (std::size_t at = out.find(placeholder); at != std::string::npos; at = out.find(placeholder, at + value.size()))
      out.replace(at, placeholder.size(), value);
  }
  return out;
}

base::Result<PluginHooks> resolve_plugin_hooks(const framework::App&, std::string_view name, std::string_view) {
  return base::fail("Die Hooks des Plugins „" + std::string(name) + "“ sind nicht freigegeben oder ausgeschaltet.");
}

std::vector<std::pair<std::string, std::string>> plugin_env(const std::filesystem::path& install_dir,
                                                            const std::filesystem::path& data_dir) {
  const std::string root = base::utf8_lossy(install_dir.native());
  const std::string data = base::utf8_lossy(data_dir.native());
  return {{"VIZARI_PLUGIN_DATA", data},
          {"VIZARI_PLUGIN_ROOT", root},
          {"ZORV_PLUGIN_DATA", data},
          {"ZORV_PLUGIN_ROOT", root}};
}

void on_executables_policy(const framework::App&, bool) {}

}  // namespace plugins
