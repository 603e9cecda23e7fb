// Adapters of the inspecting proxy's commands. Opening and probing resolve names and bind
// sockets, so their bodies run on the blocking pool; the others only read or change the state.
#include <optional>
#include <string>
#include <utility>

#include "base/json_string.h"
#include "framework/app.h"
#include "framework/args.h"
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

// Arguments are read outside the coroutines: g++ 12 reports a false mismatched new/delete for
// coroutine frames that hold the readers' results.
base::Result<framework::PoolBody> inspect_url_maker(framework::IpcInvocation& inv, InspectProxyState& state,
                                                    preview_inspect::PreviewConsoleState& console) {
  const framework::ArgReader args(inv);
  ASSIGN_OR_RETURN(auto target, args.string("target"));
  ASSIGN_OR_RETURN(auto key, args.opt_string("previewKey"));
  return [app = inv.app, &state, &console, target = std::move(target), key = std::move(key)] {
    return inspect_url_body(*app, state, console, target, key);
  };
}

base::Result<framework::PoolBody> probe_maker(framework::IpcInvocation& inv, InspectProxyState& state) {
  const framework::ArgReader args(inv);
  ASSIGN_OR_RETURN(auto target, args.string("target"));
  return [&state, target = std::move(target)] { return probe_body(state, target); };
}

}  // namespace

framework::Task code_preview_inspect_url(framework::IpcInvocation inv) {
  auto* state = framework::managed_state<InspectProxyState>(inv);
  if (!state) co_return;
  auto* console = framework::managed_state<preview_inspect::PreviewConsoleState>(inv, "console");
  if (!console) co_return;
  framework::PoolBody body;
  if (auto made = inspect_url_maker(inv, *state, *console)) {
    body = *std::move(made);
  } else {
    co_return inv.resolver.reject(made.error());
  }
  co_await framework::answer_from_pool(std::move(inv), std::move(body));
}

framework::Task code_preview_probe_upstream(framework::IpcInvocation inv) {
  auto* state = framework::managed_state<InspectProxyState>(inv);
  if (!state) co_return;
  framework::PoolBody body;
  if (auto made = probe_maker(inv, *state)) {
    body = *std::move(made);
  } else {
    co_return inv.resolver.reject(made.error());
  }
  co_await framework::answer_from_pool(std::move(inv), std::move(body));
}

void code_preview_inspect_stop(framework::IpcInvocation&& inv) {
  auto* state = framework::managed_state<InspectProxyState>(inv);
  if (!state) return;
  const framework::ArgReader args(inv);
  auto target = args.opt_string("target");
  if (!target) return inv.resolver.reject(target.error());
  if (!*target) {
    state->stop(inv.app, std::nullopt);
    return inv.resolver.resolve_null();
  }
  auto url = base::Url::parse(**target);
  if (url && (url->scheme == "http" || url->scheme == "https")) {
    if (auto origin = preview_inspect::origin_of_url(*url)) state->stop(inv.app, *origin);
  }
  inv.resolver.resolve_null();
}

void code_preview_proxy_upstream(framework::IpcInvocation&& inv) {
  auto* state = framework::managed_state<InspectProxyState>(inv);
  if (!state) return;
  const framework::ArgReader args(inv);
  auto port = args.u16("port");
  if (!port) return inv.resolver.reject(port.error());
  const auto origin = state->upstream_of(*port);
  inv.resolver.resolve_json(origin ? base::json_string(*origin) : "null");
}

void code_preview_refresh_nav_token(framework::IpcInvocation&& inv) {
  auto* state = framework::managed_state<InspectProxyState>(inv);
  if (!state) return;
  const framework::ArgReader args(inv);
  auto url = args.string("url");
  if (!url) return inv.resolver.reject(url.error());
  auto refreshed = state->refreshed_page_url(*url);
  if (!refreshed) return inv.resolver.reject(refreshed.error());
  inv.resolver.resolve_json(base::json_string(*refreshed));
}

void code_preview_set_unattended_turns(framework::IpcInvocation&& inv) {
  auto* state = framework::managed_state<InspectProxyState>(inv);
  if (!state) return;
  const framework::ArgReader args(inv);
  auto ids = args.strings("conversationIds");
  if (!ids) return inv.resolver.reject(ids.error());
  state->set_unattended_turns(*ids);
  inv.resolver.resolve_null();
}

}  // namespace ipc
