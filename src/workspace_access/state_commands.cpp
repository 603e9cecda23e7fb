/*
 * Looks up the workspace state for a command and runs the command's body on the pool, whose result
 * becomes the answer.
 */
#include "workspace_access/state_commands.h"

#include "framework/managed_state.h"
#include "framework/pool_answer.h"

namespace workspace_access {
namespace {

framework::Task answer_over(const ZorivuState& state, framework::IpcInvocation inv, StateBody body) {
  // The job owns copies of state and body, so it does not depend on the caller's references.
  framework::PoolBody job = [state, body = std::move(body)] { return body(state); };
  return framework::answer_from_pool(std::move(inv), std::move(job));
}

}  // namespace

framework::Task serve_with_state(framework::IpcInvocation inv, StateBody body) {
  auto* access = framework::managed_state<ZorivuState>(inv, "state");
  // Without a state the body never runs.
  if (!access) co_return;
  co_await answer_over(*access, std::move(inv), std::move(body));
}

}  // namespace workspace_access
