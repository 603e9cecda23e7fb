// Adapter of code_gh_pull_requests: both gh runs go on the blocking pool.
#include "github/pull_requests.h"
#include "ipc/github.h"
#include "workspace_access/state_commands.h"

namespace ipc {

framework::Task code_gh_pull_requests(framework::IpcInvocation inv, args::CodeGhPullRequests args) {
  return workspace_access::serve_with_state(
      std::move(inv), [cwd = std::move(args.cwd)](const workspace_access::ZorivuState& s) -> base::Result<std::string> {
        ASSIGN_OR_RETURN(const auto answer, github::pull_requests_inner(s, cwd));
        return github::to_json(answer);
      });
}

}  // namespace ipc
