#include "workspace_access/state_commands.h"

#include "framework/managed_state.h"
#include "framework/run_blocking.h"

namespace zorivu {

framework::Task serve_with_state(framework::IpcInvocation inv, ReadStateBody read) {
  auto* access = framework::managed_state<ZorivuState>(inv, "state");
  if (!access) co_return;
  const framework::ArgReader args(inv);
  auto body = read(args);
  if (!body) co_return inv.resolver.reject(body.error());
  auto job = [state = *access, body = *std::move(body)]() -> base::Result<std::string> { return body(state); };
  auto answer = co_await code_process::run_blocking<std::string>(std::move(job));
  if (!answer) co_return inv.resolver.reject(answer.error());
  inv.resolver.resolve_json(*std::move(answer));
}

}  // namespace zorivu
