// Adapter of code_gh_pr_status: the workspace state is looked up first, then `cwd`; the body runs
// on the blocking pool. Its failures, the pool's included, reject the call with the GhError record.
#include <nlohmann/json.hpp>

#include "framework/args.h"
#include "framework/managed_state.h"
#include "framework/run_blocking.h"
#include "github/pr_status.h"
#include "ipc/github.h"

namespace ipc {
namespace {

// Read outside the coroutine: g++ 12 reports a false mismatched new/delete for coroutine frames
// that hold a reader.
base::Result<std::string> read_cwd(const framework::IpcInvocation& inv) {
  return framework::ArgReader(inv).string("cwd");
}

}  // namespace

framework::Task code_gh_pr_status(framework::IpcInvocation inv) {
  auto* access = framework::managed_state<zorivu::ZorivuState>(inv, "state");
  if (!access) co_return;
  auto cwd = read_cwd(inv);
  if (!cwd) co_return inv.resolver.reject(cwd.error());
  auto body = [state = *access, cwd = *std::move(cwd)]() -> base::Result<gh::PrStatus> {
    return gh::pr_status_inner(state, cwd);
  };
  auto outcome = co_await code_process::run_blocking<gh::PrStatus>(std::move(body));
  if (!outcome) co_return inv.resolver.reject_json(gh::gh_error_json({"ghFailed", outcome.error()}));
  if (!*outcome) co_return inv.resolver.reject_json(gh::gh_error_json(outcome->error()));
  if (!**outcome) co_return inv.resolver.resolve_null();
  inv.resolver.resolve_json(gh::pull_request_json(***outcome));
}

}  // namespace ipc
