// Adapter of code_gh_pull_requests: the workspace state first, then the folder; both gh runs go
// on the blocking pool.
#include "framework/args.h"
#include "github/pull_requests.h"
#include "ipc/github.h"
#include "workspace_access/state_commands.h"

namespace ipc {

framework::Task code_gh_pull_requests(framework::IpcInvocation inv) {
  return zorivu::serve_with_state(
      std::move(inv), [](const framework::ArgReader& args) -> base::Result<zorivu::StateBody> {
        ASSIGN_OR_RETURN(auto cwd, args.string("cwd"));
        return zorivu::StateBody([cwd](const zorivu::ZorivuState& s) -> base::Result<std::string> {
          ASSIGN_OR_RETURN(const auto answer, github::pull_requests_inner(s, cwd));
          return github::to_json(answer);
        });
      });
}

}  // namespace ipc
