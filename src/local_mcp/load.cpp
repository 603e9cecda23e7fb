#include "local_mcp/load.h"

namespace local_mcp {

base::Result<Loaded> load_all(framework::App& app) {
  ASSIGN_OR_RETURN(const auto path, config_path(app));
  ASSIGN_OR_RETURN(StoredConfig stored, read_config_at(path));
  return Loaded{.servers = std::move(stored.servers), .files = {}};
}

}  // namespace local_mcp
