// Adapter of agent_settings_load: the settings files of granted project folders and the user's.
#include <nlohmann/json.hpp>

#include "agent_config/settings_files.h"
#include "agent_hooks/hook_approvals.h"
#include "framework/app.h"
#include "framework/args.h"
#include "framework/run_blocking.h"
#include "ipc/agent_config.h"
#include "workspace_access/access_state.h"

namespace ipc {

// Arguments, granted folders and paths are gathered on the task; only the file reading goes to the
// pool. The body owns moved copies of everything it uses and so needs neither `inv` nor the
// application state there.
framework::Task agent_settings_load(framework::IpcInvocation inv) {
  std::vector<std::filesystem::path> requested;
  {
    framework::ArgReader args(inv);
    auto roots = args.strings("roots");
    if (!roots) co_return inv.resolver.reject(roots.error());
    requested.assign(roots->begin(), roots->end());
  }
  auto* state = inv.app->state<zorivu::ZorivuState>();
  std::vector<std::filesystem::path> granted;
  // Without the state the list stays empty, and shared_roots gets no granted folder to match the
  // requested ones against.
  if (state) granted = state->project_config_roots();
  std::optional<std::filesystem::path> home;
  if (!inv.app->paths().home.empty()) home = inv.app->paths().home;
  std::optional<std::filesystem::path> approvals;
  // Failing to locate the approvals file does not fail the call; the body then marks hooks against
  // an empty record.
  if (auto located = hooks::approvals_path(*inv.app)) approvals = *located;
  auto body = [requested = std::move(requested), granted = std::move(granted), home = std::move(home),
               approvals = std::move(approvals)]() -> base::Result<std::string> {
    auto bundle = settings_files::load(settings_files::shared_roots(requested, granted), home);
    hooks::HookApprovals recorded;
    if (approvals) recorded = hooks::read_approvals(*approvals);
    settings_files::mark_approved_hooks(bundle, [&](std::string_view path) { return recorded.hash_for(path); });
    return settings_files::bundle_json(bundle);
  };
  auto answer = co_await code_process::run_blocking<std::string>(std::move(body));
  if (!answer) {
    // The body cannot fail: this is the pool's own failure, told with this command's prefix.
    std::string reason = std::move(answer).error();
    // The text for an empty reason is the bare prefix. Cutting it off leaves the reason alone, so
    // the user does not read two introductions in a row.
    const std::string pool_prefix = framework::task_failure_text("");
    if (reason.starts_with(pool_prefix)) reason.erase(0, pool_prefix.size());
    co_return inv.resolver.reject("Die Regeldateien konnten nicht gelesen werden: " + reason);
  }
  inv.resolver.resolve_json(*std::move(answer));
}

}  // namespace ipc
