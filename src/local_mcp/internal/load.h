#pragma once
// Every known server: the registry's app-managed servers in stored order, then the servers
// declared in the project folders' and the home folder's files, then those of the active
// plugins, each declared one combined with its stored state; and the declaration files looked at.
//
// Thread-safety: blocking; reads only (a plugin's data folder aside, made when missing), takes no
// lock of its own but those of the kept parses of the files (registry.h, files.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "local_mcp/internal/files.h"
#include "local_mcp/internal/registry.h"
#include "plugins/evaluate.h"

namespace framework {
class App;
}

namespace local_mcp {

struct Loaded {
  std::vector<ServerConfig> servers;
  std::vector<files::ConfigFileView> files;
};

[[nodiscard]] base::Result<Loaded> load_all(framework::App& app);

// What a call needs of the tool it names.
struct OfferedTool {
  std::string server_id;
  std::string tool_name;  // the server's own name of the tool
  std::uint64_t timeout_ms = 0;
  bool switched_off = false;  // among the server's disabled tools
};
// The tool of the first server in load order whose cached tools offer `exposed_name`; none when
// no server does. Looks no further than the answer needs: the declared servers only when no
// app-managed one offers the name, the plugins' only when no declared one does. Fails as
// load_all fails.
[[nodiscard]] base::Result<std::optional<OfferedTool>> find_offered_tool(framework::App& app,
                                                                         std::string_view exposed_name);

// The plugins whose programs may run now and that declare servers, in the given order; none is
// being installed. Each one's data folder is made (a failure is left to the server's start).
[[nodiscard]] std::vector<files::PluginMcpSource> plugin_sources(const framework::App& app,
                                                                 const std::vector<plugins::Evaluated>& evaluations);

}  // namespace local_mcp
