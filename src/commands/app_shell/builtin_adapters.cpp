// Adapters of the synchronous commands the dispatcher serves itself.
#include <nlohmann/json.hpp>

#include "agent_hooks/hook_runs.h"
#include "commands/app_shell/render_path.h"
#include "framework/app.h"
#include "framework/args.h"
#include "framework/managed_state.h"
#include "ipc/agent_hooks.h"
#include "ipc/app_shell.h"
#include "ipc/update_and_reporting.h"

namespace ipc {

void linux_session_type(framework::IpcInvocation&& inv) { inv.resolver.resolve_json("\"unknown\""); }

void render_diagnostics(framework::IpcInvocation&& inv) {
  inv.resolver.resolve_json(commands::render_path::render_diagnostics().dump());
}

void hooks_cancel(framework::IpcInvocation&& inv) {
  framework::ArgReader args(inv);
  auto run_id = args.string("runId");
  if (!run_id) return inv.resolver.reject(run_id.error());
  auto* runs = framework::managed_state<agent_hooks::HookRuns>(inv, "runs");
  if (!runs) return;
  agent_hooks::hooks_cancel(*runs, *run_id);
  inv.resolver.resolve_null();
}

}  // namespace ipc
