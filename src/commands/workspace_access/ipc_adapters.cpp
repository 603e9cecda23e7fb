// Adapters of the workspace-access commands.
#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "framework/args.h"
#include "framework/managed_state.h"
#include "ipc/workspace_access.h"
#include "workspace_access/access_state.h"
#include "workspace_core/scope.h"

namespace ipc {
namespace {

workspace_access::ZorivuState* access_state(framework::IpcInvocation& inv) {
  return framework::managed_state<workspace_access::ZorivuState>(inv);
}

}  // namespace

void zorivu_get_unrestricted_access(framework::IpcInvocation&& inv) {
  framework::ArgReader args(inv);
  auto scope = workspace_core::read_scope_argument(args);
  if (!scope) return inv.resolver.reject(scope.error());
  auto* state = access_state(inv);
  if (!state) return;
  inv.resolver.resolve_json(state->is_unrestricted(*scope) ? "true" : "false");
}

void zorivu_set_unrestricted_access(framework::IpcInvocation&& inv) {
  framework::ArgReader args(inv);
  auto scope = workspace_core::read_scope_argument(args);
  if (!scope) return inv.resolver.reject(scope.error());
  auto enabled = args.boolean("enabled");
  if (!enabled) return inv.resolver.reject(enabled.error());
  auto* state = access_state(inv);
  if (!state) return;
  // Answered once the switch file holds the change, without blocking this thread.
  state->set_unrestricted_access(*scope, *enabled, [resolver = inv.resolver] { resolver.resolve_null(); });
}

}  // namespace ipc
