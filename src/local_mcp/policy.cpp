// Stand-in until built.
#include "local_mcp/policy.h"

namespace local_mcp {
void set_allowed(framework::App&, LocalMcpState&, bool) {}
void local_mcp_set_org_policy(framework::App&, LocalMcpState&, std::optional<OrgServerList>, std::optional<bool>) {}
void stop_orphaned_file_servers(LocalMcpState&, const std::vector<ServerConfig>&) {}
void reconcile_file_servers(framework::App&) {}
base::Result<std::optional<std::string>> local_mcp_read_vizari_desktop_config() { return base::fail("not built yet"); }
}  // namespace local_mcp
