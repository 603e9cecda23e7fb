#include "workspace_access/state_commands.h"

#include "framework/managed_state.h"
#include "framework/pool_answer.h"

namespace zorivu {

framework::Task serve_with_state(framework::IpcInvocation inv, ReadStateBody read) {
  auto* access = framework::managed_state<ZorivuState>(inv, "state");
  if (!access) co_return;
  const framework::ArgReader args(inv);
  auto body = read(args);
  if (!body) co_return inv.resolver.reject(body.error());
  framework::PoolBody job = [state = *access, body = *std::move(body)] { return body(state); };
  co_await framework::answer_from_pool(std::move(inv), std::move(job));
}

}  // namespace zorivu
