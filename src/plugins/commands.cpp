#include "plugins/commands.h"

namespace plugins {

nlohmann::ordered_json to_json(const PluginsList&) { return nullptr; }
base::Result<PluginsList> list_inner(framework::App&) { return base::fail("unbuilt"); }
base::Result<PluginView> set_enabled_inner(framework::App&, std::string_view, bool) { return base::fail("unbuilt"); }
base::Result<PluginView> approve_inner(framework::App&, std::string_view, std::string_view) {
  return base::fail("unbuilt");
}
base::Result<PluginView> revoke_inner(framework::App&, std::string_view) { return base::fail("unbuilt"); }
base::Status remove_inner(framework::App&, std::string_view, bool) { return base::fail("unbuilt"); }
std::vector<std::string> mcp_names_of(const framework::App&, std::string_view) { return {}; }

}  // namespace plugins
