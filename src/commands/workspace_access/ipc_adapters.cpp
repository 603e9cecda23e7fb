// Adapters of the workspace-access commands.
#include <nlohmann/json.hpp>

#include "framework/app.h"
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

void zorivu_get_unrestricted_access(framework::IpcInvocation&& inv, args::ZorivuGetUnrestrictedAccess args) {
  auto* state = access_state(inv);
  if (!state) return;
  inv.resolver.resolve_json(state->is_unrestricted(args.scope) ? "true" : "false");
}

void zorivu_set_unrestricted_access(framework::IpcInvocation&& inv, args::ZorivuSetUnrestrictedAccess args) {
  auto* state = access_state(inv);
  if (!state) return;
  // Answered once the switch file holds the change, without blocking this thread.
  state->set_unrestricted_access(args.scope, args.enabled, [resolver = inv.resolver] { resolver.resolve_null(); });
}

}  // namespace ipc
