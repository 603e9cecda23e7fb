// Stand-in until built.
#include "local_mcp/policy.h"

namespace local_mcp {
void set_allowed(framework::App&, LocalMcpState&, bool) {}
void local_mcp_set_org_policy(framework::App&, LocalMcpState&, std::optional<OrgServerList>, std::optional<bool>) {}
void stop_orphaned_file_servers(LocalMcpState&, const std::vector<ServerConfig>&) {}
void reconcile_file_servers(framework::App&) {}
}  // namespace local_mcp
