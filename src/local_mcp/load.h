#pragma once
// Every known server: the registry's app-managed servers in stored order, then the declared
// ones combined with their stored state, and the declaration files looked at. Until the
// declared-servers facility is built, only the registry is read (files []).
//
// Thread-safety: blocking; reads only, takes no lock.

#include <vector>

#include "base/result.h"
#include "local_mcp/files.h"
#include "local_mcp/registry.h"

namespace framework {
class App;
}

namespace local_mcp {

struct Loaded {
  std::vector<ServerConfig> servers;
  std::vector<files::ConfigFileView> files;
};

[[nodiscard]] base::Result<Loaded> load_all(framework::App& app);

}  // namespace local_mcp
