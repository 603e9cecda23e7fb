// Adapter of code_gh_pr_agent_status: the body runs gh on the blocking pool.
#include "github/agent_status.h"
#include "ipc/github.h"
#include "workspace_access/state_commands.h"

namespace ipc {

framework::Task code_gh_pr_agent_status(framework::IpcInvocation inv, args::CodeGhPrAgentStatus args) {
  return workspace_access::serve_with_state(
      std::move(inv),
      [folder = std::move(args.folder)](const workspace_access::ZorivuState& state) -> base::Result<std::string> {
        ASSIGN_OR_RETURN(auto status, github::pr_agent_status_inner(state, folder));
        return github::status_json(status);
      });
}

}  // namespace ipc
