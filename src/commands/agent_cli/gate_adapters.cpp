// The adapter of vizari_cli_write: the stdin gate on the main thread.
#include "agent_cli/stdin_gate.h"
#include "framework/managed_state.h"
#include "ipc/agent_cli.h"

namespace ipc {

void vizari_cli_write(framework::IpcInvocation&& inv, args::VizariCliWrite args) {
  auto* workspace = framework::managed_state<workspace_access::ZorivuState>(inv, "state");
  if (!workspace) return;
  auto* registry = framework::managed_state<agent_cli::VizariCliState>(inv, "cliState");
  if (!registry) return;
  auto written = agent_cli::vizari_cli_write(*workspace, *registry, args.id, std::move(args.line));
  if (!written) return inv.resolver.reject(written.error());
  inv.resolver.resolve_null();
}

}  // namespace ipc
