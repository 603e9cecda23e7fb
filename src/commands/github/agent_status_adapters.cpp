// Adapter of code_gh_pr_agent_status: the workspace state is looked up first, then the optional
// folder; the body runs gh on the blocking pool.
#include "github/agent_status.h"
#include "ipc/github.h"
#include "workspace_access/state_commands.h"

namespace ipc {

framework::Task code_gh_pr_agent_status(framework::IpcInvocation inv) {
  return zorivu::serve_with_state(
      std::move(inv), [](const framework::ArgReader& args) -> base::Result<zorivu::StateBody> {
        ASSIGN_OR_RETURN(auto folder, args.opt_string("folder"));
        return zorivu::StateBody([folder](const zorivu::ZorivuState& state) -> base::Result<std::string> {
          ASSIGN_OR_RETURN(auto status, gh::pr_agent_status_inner(state, folder));
          return gh::status_json(status);
        });
      });
}

}  // namespace ipc
