// Adapters of the commands that stop one agent session.
#include "agent_cli/vizari_cli.h"
#include "framework/app.h"
#include "framework/args.h"
#include "framework/managed_state.h"
#include "ipc/agent_cli.h"

namespace ipc {
namespace {

template <void (*Stop)(vizari_cli::VizariCliState&, std::string_view)>
void stop_session(framework::IpcInvocation&& inv) {
  auto* state = framework::managed_state<vizari_cli::VizariCliState>(inv, "state");
  if (!state) return;
  framework::ArgReader args(inv);
  auto id = args.string("id");
  if (!id) return inv.resolver.reject(id.error());
  Stop(*state, *id);
  inv.resolver.resolve_null();
}

}  // namespace

void vizari_cli_kill(framework::IpcInvocation&& inv) { stop_session<vizari_cli::vizari_cli_kill>(std::move(inv)); }

void vizari_cli_evict(framework::IpcInvocation&& inv) { stop_session<vizari_cli::vizari_cli_evict>(std::move(inv)); }

}  // namespace ipc
