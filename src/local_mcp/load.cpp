/*
 * Merges servers from three sources, in a fixed order: the registry, then files declared in
 * project and home folders, then active plugins. A set of taken names grows from one source to the
 * next, so each later discovery is told the names before it. load_all builds the complete list,
 * while find_offered_tool walks the same order and stops at the first server offering the tool.
 * Both join a declared server with its stored state by id, so the two walks must stay in step.
 */
#include "local_mcp/internal/load.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "base/component_path.h"
#include "base/private_files.h"
#include "framework/app.h"
#include "local_mcp/internal/logs.h"
#include "plugins/state.h"
#include "workspace_access/access_state.h"

namespace local_mcp {
namespace {

// Without the access state there are no project roots, and discovery is left with the home folder.
std::vector<std::filesystem::path> project_roots(framework::App& app) {
  const auto* access = app.state<workspace_access::ZorivuState>();
  if (!access) return {};
  auto roots = access->project_config_roots();
  base::sort_unique_by_components(roots);
  return roots;
}

// Stored states by id, the first of a repeated id winning.
const FileServerState* stored_state(const StoredConfig& stored, const std::string& id) {
  // The result points into `stored`, so it is valid only while the caller keeps that registry
  // snapshot. Null means nothing is stored for the id.
  for (const FileServerState& state : stored.file_servers)
    if (state.id == id) return &state;
  return nullptr;
}

}  // namespace

std::vector<files::PluginMcpSource> plugin_sources(const framework::App& app,
                                                   const std::vector<plugins::Evaluated>& evaluations) {
  std::vector<files::PluginMcpSource> sources;
  for (const plugins::Evaluated& e : evaluations) {
    // The conditions under which the plugin's programs count as active.
    const bool active = e.entry.enabled && e.approval_enabled && e.app_requirement_met &&
                        plugins::executables_allowed(app) && e.resolved.has_value() &&
                        e.trust == plugins::Trust::Approved;
    // Passing this test also guarantees that `resolved` holds a value, which the dereference below
    // relies on.
    if (!active) continue;
    const plugins::Resolved& resolved = *e.resolved;
    if (resolved.mcp_servers.empty() || plugins::is_installing(resolved.manifest.name)) continue;
    // A folder that cannot be made fails the server's own start, where it is reported.
    (void)base::create_dirs(e.data_dir, 0700);
    nlohmann::json servers = nlohmann::json::object();
    for (const auto& [name, entry] : resolved.mcp_servers) servers[name] = entry;
    sources.push_back({.plugin_name = resolved.manifest.name,
                       .install_dir = e.install_dir,
                       .data_dir = e.data_dir,
                       .manifest_path = resolved.manifest_path,
                       .servers = std::move(servers)});
  }
  return sources;
}

namespace {

// The active plugins' servers, named after every name already taken.
files::DiscoveredServers plugin_servers(framework::App& app, const std::set<std::string>& taken,
                                        const files::VarLookup& lookup) {
  std::vector<files::PluginMcpSource> sources;
  // Testing this first spares evaluating every plugin when none may run; discovery then gets an
  // empty source list.
  if (plugins::executables_allowed(app)) {
    // A plugin store that cannot be read contributes nothing, without a message.
    if (auto evaluations = plugins::evaluate_all(app)) sources = plugin_sources(app, *evaluations);
  }
  return files::discover_plugins(sources, home_dir(app), taken, lookup);
}

std::set<std::string> names_of(const std::vector<ServerConfig>& servers) {
  std::set<std::string> names;
  for (const ServerConfig& server : servers) names.insert(server.name);
  return names;
}

// The tool of `server` offered under the exposed name.
std::optional<OfferedTool> offered_by(const ServerConfig& server, std::string_view exposed_name) {
  // The search goes by exposed name, but the answer carries the server's own tool name, and
  // `disabled_tools` is matched against that own name too. A switched-off tool is still returned,
  // with the flag set, so the caller can tell it from an unknown one.
  auto it = std::ranges::find(server.cached_tools, exposed_name, &McpTool::exposed_name);
  if (it == server.cached_tools.end()) return std::nullopt;
  return OfferedTool{.server_id = server.id,
                     .tool_name = it->name,
                     .timeout_ms = server.timeout_ms,
                     .switched_off = std::ranges::find(server.disabled_tools, it->name) != server.disabled_tools.end()};
}

}  // namespace

base::Result<Loaded> load_all(framework::App& app) {
  ASSIGN_OR_RETURN(const auto stored, read_registry(app));
  std::set<std::string> taken = names_of(stored->servers);

  const files::VarLookup lookup = files::environment_lookup();
  const auto declared = files::discover_kept(project_roots(app), home_dir(app), taken, lookup);
  // With "git" in the registry and "db" in a file, the plugins' discovery sees both as taken.
  // Filling the set after that discovery would hide "db" from it.
  for (const files::FileServer& server : declared->servers) taken.insert(server.name);
  files::DiscoveredServers from_plugins = plugin_servers(app, taken, lookup);

  Loaded loaded{.servers = stored->servers, .files = declared->files};
  // as_const gives both addresses one pointer type, which the braced list needs; `from_plugins`
  // itself stays mutable so its file views can be moved out below.
  for (const std::vector<files::FileServer>* found : {&declared->servers, &std::as_const(from_plugins.servers)}) {
    for (const files::FileServer& server : *found)
      loaded.servers.push_back(file_server_config(server, stored_state(*stored, server.id)));
  }
  for (auto& view : from_plugins.files) loaded.files.push_back(std::move(view));
  return loaded;
}

base::Result<std::optional<OfferedTool>> find_offered_tool(framework::App& app, std::string_view exposed_name) {
  ASSIGN_OR_RETURN(const auto stored, read_registry(app));
  // A hit here returns before any declaration file or plugin is looked at.
  for (const ServerConfig& server : stored->servers)
    if (auto offered = offered_by(server, exposed_name)) return offered;

  std::set<std::string> taken = names_of(stored->servers);
  const files::VarLookup lookup = files::environment_lookup();
  const auto declared = files::discover_kept(project_roots(app), home_dir(app), taken, lookup);
  auto first_of = [&](const std::vector<files::FileServer>& servers) -> std::optional<OfferedTool> {
    for (const files::FileServer& server : servers) {
      const FileServerState* state = stored_state(*stored, server.id);
      // Looking in the stored tools first means a full config is built for at most one server per
      // list. A declared server with no stored state has no known tools and is passed over.
      if (!state ||
          std::ranges::find(state->cached_tools, exposed_name, &McpTool::exposed_name) == state->cached_tools.end())
        continue;
      return offered_by(file_server_config(server, state), exposed_name);
    }
    return std::nullopt;
  };
  if (auto offered = first_of(declared->servers)) return offered;
  // The plugins must see the same taken names as in load_all, or their servers could be named
  // differently here.
  for (const files::FileServer& server : declared->servers) taken.insert(server.name);
  return first_of(plugin_servers(app, taken, lookup).servers);
}

}  // namespace local_mcp
