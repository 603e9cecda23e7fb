// Adapter of code_gh_pr_status: the body runs on the blocking pool. Its failures, the pool's
// included, reject the call with the GhError record.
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

framework::Task code_gh_pr_status(framework::IpcInvocation inv, args::CodeGhPrStatus args) {
  auto* access = framework::managed_state<zorivu::ZorivuState>(inv, "state");
  if (!access) co_return;
  std::function<gh::PrStatus()> body = [state = *access, cwd = std::move(args.cwd)] {
    return gh::pr_status_inner(state, cwd);
  };
  co_await gh::internal::answer_pr_status(std::move(inv), std::move(body));
}

}  // namespace ipc
