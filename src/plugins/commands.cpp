#include "plugins/commands.h"

#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "base/remove_tree.h"
#include "base/utf8.h"
#include "plugins/internal/manifest.h"
#include "plugins/state.h"
#include "plugins/internal/store.h"
#include "plugins/internal/walk.h"

namespace plugins {
namespace {

namespace fs = std::filesystem;

std::string not_installed(std::string_view name) { return fmt::format("Das Plugin „{}“ ist nicht installiert.", name); }

base::Result<PluginView> view_now(framework::App& app, const Paths& paths, std::string_view name) {
  ASSIGN_OR_RETURN(auto evaluation, evaluate_one_at(paths, name));
  return view_of(evaluation, executables_allowed(app));
}

void stop_servers_of(framework::App& app, std::string_view name) {
  stop_plugin_servers(app, name, mcp_names_of(app, name));
}

}  // namespace

nlohmann::ordered_json to_json(const PluginsList& list) {
  nlohmann::ordered_json out;
  out["executablesAllowed"] = list.executables_allowed;
  out["pluginsDir"] = list.plugins_dir;
  auto& views = out["plugins"] = nlohmann::ordered_json::array();
  for (const auto& view : list.plugins) views.push_back(to_json(view));
  return out;
}

base::Result<PluginsList> list_inner(framework::App& app) {
  ASSIGN_OR_RETURN(const auto paths, Paths::of(app));
  PluginsList list;
  list.executables_allowed = executables_allowed(app);
  list.plugins_dir = base::utf8_lossy(paths.root.native());
  ASSIGN_OR_RETURN(const auto evaluations, evaluate_all_at(paths));
  list.plugins.reserve(evaluations.size());
  for (const auto& evaluation : evaluations) list.plugins.push_back(view_of(evaluation, list.executables_allowed));
  return list;
}

base::Result<PluginView> set_enabled_inner(framework::App& app, std::string_view name, bool enabled) {
  ASSIGN_OR_RETURN(const auto paths, Paths::of(app));
  const auto key = entry_key(name);
  {
    const auto held = lock_state();
    ASSIGN_OR_RETURN(auto installed, read_map<InstalledEntry>(paths.installed_file()));
    const auto row = installed.find(key);
    if (row == installed.end()) return base::fail(not_installed(name));
    row->second.enabled = enabled;
    TRY(write_map(paths.installed_file(), installed));
    ASSIGN_OR_RETURN(auto approvals, read_map<ApprovalRecord>(paths.approvals_file()));
    if (const auto approval = approvals.find(key); approval != approvals.end()) {
      approval->second.enabled = enabled;
      TRY(write_map(paths.approvals_file(), approvals));
    }
  }
  if (!enabled) stop_servers_of(app, name);
  reconcile_file_servers(app);
  return view_now(app, paths, name);
}

base::Result<PluginView> approve_inner(framework::App& app, std::string_view name, std::string_view hash) {
  ASSIGN_OR_RETURN(const auto paths, Paths::of(app));
  {
    const auto held = lock_state();
    ASSIGN_OR_RETURN(const auto evaluation, evaluate_one_at(paths, name));
    if (!evaluation.resolved) return base::fail(evaluation.resolved.error());
    const Resolved& resolved = *evaluation.resolved;
    if (!resolved.has_executable_parts())
      return base::fail("Dieses Plugin führt nichts aus und braucht keine Freigabe.");
    if (resolved.approval_hash() != hash)
      return base::fail(
          "Das Plugin hat sich gerade geändert. Prüfe Hooks und Server noch einmal und gib es dann frei.");
    ASSIGN_OR_RETURN(auto digest, content_sha(resolved.root));
    if (digest != evaluation.entry.sha256)
      return base::fail(
          "Die Dateien des Plugins wurden außerhalb der App geändert. Installiere es neu aus dem Plugin-Ordner.");
    ASSIGN_OR_RETURN(auto approvals, read_map<ApprovalRecord>(paths.approvals_file()));
    approvals[evaluation.key] = ApprovalRecord{.hash = std::string(hash),
                                               .content_sha256 = std::move(digest),
                                               .version = evaluation.entry.version,
                                               .approved_at = now_secs(),
                                               .enabled = evaluation.entry.enabled};
    TRY(write_map(paths.approvals_file(), approvals));
  }
  return view_now(app, paths, name);
}

base::Result<PluginView> revoke_inner(framework::App& app, std::string_view name) {
  ASSIGN_OR_RETURN(const auto paths, Paths::of(app));
  {
    const auto held = lock_state();
    ASSIGN_OR_RETURN(auto approvals, read_map<ApprovalRecord>(paths.approvals_file()));
    if (approvals.erase(entry_key(name)) != 0) TRY(write_map(paths.approvals_file(), approvals));
  }
  stop_servers_of(app, name);
  reconcile_file_servers(app);
  return view_now(app, paths, name);
}

base::Status remove_inner(framework::App& app, std::string_view name, bool keep_data) {
  if (!is_valid_plugin_name(name)) return base::fail("Ungültiger Plugin-Name.");
  ASSIGN_OR_RETURN(const auto paths, Paths::of(app));
  // While it is still installed, so its declared servers can be named.
  stop_servers_of(app, name);
  const auto key = entry_key(name);
  const auto held = lock_state();
  ASSIGN_OR_RETURN(auto installed, read_map<InstalledEntry>(paths.installed_file()));
  if (installed.erase(key) != 0) TRY(write_map(paths.installed_file(), installed));
  ASSIGN_OR_RETURN(auto approvals, read_map<ApprovalRecord>(paths.approvals_file()));
  if (approvals.erase(key) != 0) TRY(write_map(paths.approvals_file(), approvals));
  // A link in the cache folder's place, or one swapped in below it, is taken away itself, never
  // what it points to.
  if (auto removed = base::remove_tree(paths.plugin_cache(name)); !removed) return base::fail(removed.error().text());
  if (!keep_data) (void)base::remove_tree(paths.data_dir(name));  // a data folder that stays is no failure
  return {};
}

std::vector<std::string> mcp_names_of(const framework::App& app, std::string_view name) {
  auto evaluation = evaluate_one(app, name);
  if (!evaluation || !evaluation->resolved) return {};
  std::vector<std::string> names;
  names.reserve(evaluation->resolved->mcp_servers.size());
  for (const auto& [server, entry] : evaluation->resolved->mcp_servers) names.push_back(server);
  return names;
}

}  // namespace plugins
