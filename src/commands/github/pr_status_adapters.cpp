// Adapter of code_gh_pr_status: the workspace state is looked up first, then `cwd`; the body runs
// on the blocking pool. Its failures, the pool's included, reject the call with the GhError record.
#include "framework/args.h"
#include "framework/managed_state.h"
#include "framework/run_blocking.h"
#include "commands/github/internal/pr_status_answer.h"
#include "ipc/github.h"

namespace gh::internal {

framework::Task answer_pr_status(framework::IpcInvocation inv, std::function<PrStatus()> body) {
  auto job = [body = std::move(body)]() -> base::Result<PrStatus> { return body(); };
  auto outcome = co_await code_process::run_blocking<PrStatus>(std::move(job));
  if (!outcome) co_return inv.resolver.reject_json(gh_error_json({"ghFailed", outcome.error()}));
  if (!*outcome) co_return inv.resolver.reject_json(gh_error_json(outcome->error()));
  if (!**outcome) co_return inv.resolver.resolve_null();
  inv.resolver.resolve_json(pull_request_json(***outcome));
}

}  // namespace gh::internal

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
  std::function<gh::PrStatus()> body = [state = *access, cwd = *std::move(cwd)] {
    return gh::pr_status_inner(state, cwd);
  };
  co_await gh::internal::answer_pr_status(std::move(inv), std::move(body));
}

}  // namespace ipc
