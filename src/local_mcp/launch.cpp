// Stand-in until built.
#include "local_mcp/launch.h"

#include "local_mcp/registry.h"

namespace local_mcp {
base::Result<LaunchedServer> launch(LocalMcpState&, framework::App&, const LaunchSpec&) { return base::fail("not built yet"); }
std::optional<std::string> defuse_instructions(const nlohmann::json&) { return std::nullopt; }
base::Result<LaunchValues> gather_values(const ServerConfig&) { return base::fail("not built yet"); }
}  // namespace local_mcp
