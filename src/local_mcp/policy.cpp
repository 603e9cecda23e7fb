#include "local_mcp/policy.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "framework/app.h"
#include "local_mcp/lifecycle.h"
#include "local_mcp/internal/load.h"

namespace local_mcp {
namespace {

// Ids of every entry with a live connection.
std::vector<std::string> running_ids(LocalMcpState& state) {
  return state.with_runtimes([](auto& table) {
    std::vector<std::string> ids;
    for (const auto& [id, r] : table) {
      if (r.connection) ids.push_back(id);
    }
    return ids;
  });
}

// Carries a new list or a stricter private-only rule through to the running servers, then
// brings back the remembered servers the new settings admit.
void apply_policy(framework::App& app, LocalMcpState& state, bool stricter) {
  std::vector<std::string> stopped;
  if (auto loaded = load_all(app)) {
    for (const auto& config : loaded->servers) {
      const bool refused =
          (stricter && config.url) ||
          org_refusal_at(state, config.name, config.command, stricter ? std::nullopt : config.url).has_value();
      if (!refused) continue;
      stop_server(state, config.id);
      stopped.push_back(config.id);
    }
  } else {
    // Without the list of servers nothing can be judged against the new rule, so nothing that
    // runs may go on running under it.
    stopped = running_ids(state);
    for (const auto& id : stopped) stop_server(state, id);
  }
  // Until their ends are recorded the auto-start would take the dying connections for live
  // ones and bring nothing back.
  for (const auto& id : stopped) wait_until_stopped(state, id);
  start_remembered_servers(app, state);
}

}  // namespace

void set_allowed(framework::App& app, LocalMcpState& state, bool allowed) {
  const bool was = state.allowed.exchange(allowed);
  if (was && !allowed) {
    stop_all_processes(state);
    // The monitors then find their entries cleared: they record nothing and restart nothing.
    state.with_runtimes([](auto& table) {
      for (auto& [id, r] : table) {
        r.status = ServerStatus::stopped();
        r.connection.reset();
      }
    });
  } else if (!was && allowed) {
    start_remembered_servers(app, state);
  }
}

void local_mcp_set_org_policy(framework::App& app, LocalMcpState& state, std::optional<OrgServerList> policy,
                              std::optional<bool> private_only) {
  const bool now_private = private_only.value_or(true);
  const bool was_private = state.private_only.exchange(now_private);
  const bool stricter = !was_private && now_private;
  const bool changed = state.with_org_policy([&](std::optional<OrgServerList>& stored) {
    const bool differs = stored != policy;
    stored = std::move(policy);
    return differs;
  });
  if (!(changed || stricter) || !state.allowed.load()) return;
  try {
    state.threads().start("local-mcp-policy", [&app, &state, stricter] { apply_policy(app, state, stricter); });
  } catch (const std::system_error&) {
    // No thread: the new rule still refuses every later start.
  }
}

void stop_orphaned_file_servers(LocalMcpState& state, const std::vector<ServerConfig>& servers) {
  struct Started {
    std::string id;
    std::optional<std::string> hash;
  };
  auto started = state.with_runtimes([](auto& table) {
    std::vector<Started> out;
    for (const auto& [id, r] : table) {
      if (is_file_server_id(id) && r.connection) out.push_back({id, r.running_hash});
    }
    return out;
  });
  for (const auto& s : started) {
    auto it = std::ranges::find(servers, s.id, &ServerConfig::id);
    const bool keeps = it != servers.end() && (!it->source || it->approval == Approval::Approved) && s.hash &&
                       launch_hash_of(*it) == *s.hash;
    if (!keeps) stop_server(state, s.id);
  }
}

void reconcile_file_servers(framework::App& app) {
  auto* state = app.state<LocalMcpState>();
  if (!state) return;
  // Without the current list nothing can be judged; the next list tries again.
  auto loaded = load_all(app);
  if (!loaded) return;
  stop_orphaned_file_servers(*state, loaded->servers);
}

}  // namespace local_mcp
