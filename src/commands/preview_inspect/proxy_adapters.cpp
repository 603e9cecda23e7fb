// Adapters of the inspecting proxy's commands. Opening and probing resolve names and bind
// sockets, so their bodies run on the blocking pool; the others only read or change the state.
#include <optional>
#include <string>
#include <utility>

#include "base/json_string.h"
#include "framework/app.h"
#include "framework/managed_state.h"
#include "framework/pool_answer.h"
#include "ipc/preview_inspect.h"
#include "preview_inspect/inspect_proxy.h"
#include "preview_inspect/proxy_forward.h"
#include "preview_inspect/preview_console.h"

namespace ipc {
namespace {

using preview_inspect::InspectProxyState;

base::Result<std::string> inspect_url_body(framework::App& app, InspectProxyState& state,
                                           preview_inspect::PreviewConsoleState& console, const std::string& target,
                                           const std::optional<std::string>& key) {
  ASSIGN_OR_RETURN(auto checked, preview_inspect::check_target(target));
  auto buffer = console.buffer(preview_inspect::normalize_preview_key(key));
  ASSIGN_OR_RETURN(auto started, state.ensure_started(&app, checked.origin, checked.resolved, std::move(buffer)));
  return base::json_string(preview_inspect::proxied_url(
      started.front_port, preview_inspect::path_and_query(checked.url), started.nav_token));
}

base::Result<std::string> probe_body(InspectProxyState& state, const std::string& target) {
  ASSIGN_OR_RETURN(auto checked, preview_inspect::check_target(target));
  auto pinned = state.pinned_of(checked.origin);
  if (!pinned && checked.resolved && !checked.resolved->empty()) pinned = checked.resolved->front();
  const std::string url = checked.origin + preview_inspect::path_and_query(checked.url);
  ASSIGN_OR_RETURN(auto outcome, preview_inspect::probe_blocking(url, pinned, checked.resolved.has_value()));
  return preview_inspect::probe_json(outcome);
}

}  // namespace

framework::Task code_preview_inspect_url(framework::IpcInvocation inv, args::CodePreviewInspectUrl args) {
  auto* state = framework::managed_state<InspectProxyState>(inv);
  if (!state) co_return;
  auto* console = framework::managed_state<preview_inspect::PreviewConsoleState>(inv, "console");
  if (!console) co_return;
  framework::PoolBody body = [app = inv.app, state, console, a = std::move(args)] {
    return inspect_url_body(*app, *state, *console, a.target, a.preview_key);
  };
  co_await framework::answer_from_pool(std::move(inv), std::move(body));
}

framework::Task code_preview_probe_upstream(framework::IpcInvocation inv, args::CodePreviewProbeUpstream args) {
  auto* state = framework::managed_state<InspectProxyState>(inv);
  if (!state) co_return;
  framework::PoolBody body = [state, target = std::move(args.target)] { return probe_body(*state, target); };
  co_await framework::answer_from_pool(std::move(inv), std::move(body));
}

void code_preview_inspect_stop(framework::IpcInvocation&& inv, args::CodePreviewInspectStop args) {
  auto* state = framework::managed_state<InspectProxyState>(inv);
  if (!state) return;
  if (!args.target) {
    state->stop(inv.app, std::nullopt);
    return inv.resolver.resolve_null();
  }
  auto url = base::Url::parse(*args.target);
  if (url && (url->scheme == "http" || url->scheme == "https")) {
    if (auto origin = preview_inspect::origin_of_url(*url)) state->stop(inv.app, *origin);
  }
  inv.resolver.resolve_null();
}

void code_preview_proxy_upstream(framework::IpcInvocation&& inv, args::CodePreviewProxyUpstream args) {
  auto* state = framework::managed_state<InspectProxyState>(inv);
  if (!state) return;
  const auto origin = state->upstream_of(args.port);
  inv.resolver.resolve_json(origin ? base::json_string(*origin) : "null");
}

void code_preview_refresh_nav_token(framework::IpcInvocation&& inv, args::CodePreviewRefreshNavToken args) {
  auto* state = framework::managed_state<InspectProxyState>(inv);
  if (!state) return;
  auto refreshed = state->refreshed_page_url(args.url);
  if (!refreshed) return inv.resolver.reject(refreshed.error());
  inv.resolver.resolve_json(base::json_string(*refreshed));
}

void code_preview_set_unattended_turns(framework::IpcInvocation&& inv, args::CodePreviewSetUnattendedTurns args) {
  auto* state = framework::managed_state<InspectProxyState>(inv);
  if (!state) return;
  state->set_unattended_turns(args.conversation_ids);
  inv.resolver.resolve_null();
}

}  // namespace ipc
