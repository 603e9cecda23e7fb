#pragma once
// Every known server: the registry's app-managed servers in stored order, then the servers
// declared in the project folders' and the home folder's files, then those of the active
// plugins, each declared one combined with its stored state; and the declaration files looked at.
//
// Thread-safety: blocking; reads only (a plugin's data folder aside, made when missing), takes no
// lock of its own.

#include <vector>

#include "base/result.h"
#include "local_mcp/files.h"
#include "local_mcp/registry.h"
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

// The plugins whose programs may run now and that declare servers, in the given order; none is
// being installed. Each one's data folder is made (a failure is left to the server's start).
[[nodiscard]] std::vector<files::PluginMcpSource> plugin_sources(const framework::App& app,
                                                                 const std::vector<plugins::Evaluated>& evaluations);

}  // namespace local_mcp
