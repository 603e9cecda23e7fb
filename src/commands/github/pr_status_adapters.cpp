// Adapter of code_gh_pr_status: the body runs on the blocking pool. Its failures, the pool's
// included, reject the call with the GhError record.
#include "framework/managed_state.h"
#include "framework/run_blocking.h"
#include "commands/github/internal/pr_status_answer.h"
#include "ipc/github.h"

namespace ipc::internal {

framework::Task answer_pr_status(framework::IpcInvocation inv, std::function<github::PrStatus()> body) {
  auto job = [body = std::move(body)]() -> base::Result<github::PrStatus> { return body(); };
  auto outcome = co_await framework::run_blocking<github::PrStatus>(std::move(job));
  if (!outcome) co_return inv.resolver.reject_json(github::gh_error_json({"ghFailed", outcome.error()}));
  if (!*outcome) co_return inv.resolver.reject_json(github::gh_error_json(outcome->error()));
  if (!**outcome) co_return inv.resolver.resolve_null();
  inv.resolver.resolve_json(github::pull_request_json(***outcome));
}

}  // namespace ipc::internal

namespace ipc {

framework::Task code_gh_pr_status(framework::IpcInvocation inv, args::CodeGhPrStatus args) {
  auto* access = framework::managed_state<workspace_access::ZorivuState>(inv, "state");
  if (!access) co_return;
  std::function<github::PrStatus()> body = [state = *access, cwd = std::move(args.cwd)] {
    return github::pr_status_inner(state, cwd);
  };
  co_await ipc::internal::answer_pr_status(std::move(inv), std::move(body));
}

}  // namespace ipc
