#include "plugins/evaluate.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "agent_settings/settings_files.h"
#include "app_config/context.h"
#include "base/utf8.h"
#include "framework/app.h"
#include "hook_policy/hook_policy.h"
#include "mcp_names/plugin_server_names.h"
#include "plugins/internal/walk.h"
#include "processes/command_resolver.h"

namespace plugins {
namespace {

using Ordered = nlohmann::ordered_json;

constexpr std::string_view kBadVersion = "Ungültige Version in installed_plugins.json.";
constexpr std::string_view kMismatch = "Die installierte Kopie passt nicht zu installed_plugins.json.";

std::string path_text(const std::filesystem::path& path) { return base::utf8_lossy(path.native()); }

// A version's dotted numbers before its pre-release or build part; a piece that is no u64 is 0.
// A sign can never lead a piece: the text was cut at its first "+".
std::vector<std::uint64_t> version_numbers(std::string_view text) {
  text = text.substr(0, std::min(text.find('-'), text.find('+')));
  std::vector<std::uint64_t> numbers;
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view piece =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    numbers.push_back(error == std::errc() && end == piece.data() + piece.size() && !piece.empty() ? value : 0);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return numbers;
}

// Strings as they are, anything else as its compact JSON text.
std::string text_of(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : canonical_json(value);
}

std::optional<std::string> optional_text(const nlohmann::json& entry, std::string_view key) {
  if (!entry.is_object()) return std::nullopt;
  const auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return std::nullopt;
  return text_of(*it);
}

template <class T>
Ordered or_null(const std::optional<T>& value) {
  return value ? Ordered(*value) : Ordered();
}

Ordered strings(const std::vector<std::string>& list) {
  Ordered out = Ordered::array();
  for (const auto& item : list) out.push_back(item);
  return out;
}

Trust decide_trust(const Evaluated& e, const ApprovalRecord* approval) {
  if (!e.resolved) return approval ? Trust::Changed : Trust::Pending;
  if (!e.resolved->has_executable_parts()) return Trust::NotNeeded;
  if (!approval) return Trust::Pending;
  if (approval->hash == e.resolved->approval_hash() && e.current_sha256 &&
      *e.current_sha256 == approval->content_sha256)
    return Trust::Approved;
  return Trust::Changed;
}

struct Stores {
  InstalledMap installed;
  ApprovalMap approvals;
};

base::Result<Stores> read_stores(const Paths& paths) {
  ASSIGN_OR_RETURN(InstalledMap installed, read_map<InstalledEntry>(paths.installed_file()));
  ASSIGN_OR_RETURN(ApprovalMap approvals, read_map<ApprovalRecord>(paths.approvals_file()));
  return Stores{std::move(installed), std::move(approvals)};
}

}  // namespace

std::string Resolved::approval_hash() const {
  nlohmann::json servers = nlohmann::json::object();
  for (const auto& [name, entry] : mcp_servers) servers[name] = entry;
  const nlohmann::json document = {{"hooks", hooks.value_or(nullptr)}, {"mcpServers", std::move(servers)}};
  return agent_settings::approval_hash(document);
}

std::string_view trust_text(Trust trust) {
  switch (trust) {
    case Trust::NotNeeded: return "notNeeded";
    case Trust::Approved: return "approved";
    case Trust::Pending: return "pending";
    case Trust::Changed: return "changed";
  }
  return "pending";
}

std::string Evaluated::name() const { return name_of_key(key).value_or(std::string()); }

nlohmann::ordered_json to_json(const PluginServerView& view) {
  Ordered env = Ordered::object();
  for (const auto& [key, value] : view.env) env[key] = value;
  Ordered out;
  out["name"] = view.name;
  out["serverName"] = or_null(view.server_name);
  out["command"] = or_null(view.command);
  out["args"] = strings(view.args);
  out["envKeys"] = strings(view.env_keys);
  out["env"] = std::move(env);
  out["cwd"] = or_null(view.cwd);
  out["url"] = or_null(view.url);
  return out;
}

nlohmann::ordered_json to_json(const PluginView& view) {
  Ordered out;
  out["key"] = view.key;
  out["name"] = view.name;
  out["version"] = view.version;
  out["scope"] = view.scope;
  out["enabled"] = view.enabled;
  out["description"] = or_null(view.description);
  if (view.author) {
    Ordered author;
    author["name"] = view.author->name;
    author["email"] = or_null(view.author->email);
    author["url"] = or_null(view.author->url);
    out["author"] = std::move(author);
  } else {
    out["author"] = nullptr;
  }
  out["installPath"] = view.install_path;
  out["manifestPath"] = or_null(view.manifest_path);
  out["sha256"] = view.sha256;
  out["integrity"] = view.integrity;
  out["trust"] = trust_text(view.trust);
  out["approvalHash"] = or_null(view.approval_hash);
  out["executablesActive"] = view.executables_active;
  out["executablesAllowed"] = view.executables_allowed;
  out["appRequirementMet"] = view.app_requirement_met;
  out["requiresApp"] = or_null(view.requires_app);
  Ordered runtimes = Ordered::array();
  for (const auto& runtime : view.runtimes)
    runtimes.push_back(Ordered{{"name", runtime.name}, {"found", runtime.found}});
  out["runtimes"] = std::move(runtimes);
  out["surfaces"] = strings(view.surfaces);
  Ordered skills = Ordered::array();
  for (const auto& skill : view.skills) skills.push_back(Ordered{{"name", skill.name}, {"path", skill.path}});
  out["skills"] = std::move(skills);
  out["hooks"] = view.hooks ? Ordered(*view.hooks) : Ordered();
  Ordered servers = Ordered::array();
  for (const auto& server : view.mcp_servers) servers.push_back(to_json(server));
  out["mcpServers"] = std::move(servers);
  out["unsupported"] = strings(view.unsupported);
  out["warnings"] = strings(view.warnings);
  out["error"] = or_null(view.error);
  return out;
}

std::optional<std::string> name_of_key(std::string_view key) {
  constexpr std::string_view kScope = "@local";
  if (!key.ends_with(kScope)) return std::nullopt;
  key.remove_suffix(kScope.size());
  if (!is_valid_plugin_name(key)) return std::nullopt;
  return std::string(key);
}

std::string app_version() { return app_config::build_package_info().version.to_string(); }

bool app_requirement_met(const std::optional<std::string>& requirement, std::string_view app_version) {
  if (!requirement) return true;
  std::string_view text = base::trim_unicode_white_space(*requirement);
  if (!text.starts_with(">=")) return true;  // no other form is judged
  const auto required = version_numbers(base::trim_unicode_white_space(text.substr(2)));
  const auto have = version_numbers(app_version);
  for (std::size_t i = 0; i < std::max(required.size(), have.size()); ++i) {
    const std::uint64_t need = i < required.size() ? required[i] : 0;
    const std::uint64_t got = i < have.size() ? have[i] : 0;
    if (need != got) return got > need;
  }
  return true;
}

bool executables_allowed(const framework::App& app) {
  const auto* policy = app.state<hook_policy::HookPolicy>();
  return policy && policy->allow_plugin_executables();
}

std::optional<Evaluated> evaluate(std::string_view app_version, const Paths& paths, std::string_view key,
                                  const InstalledEntry& row, const ApprovalMap& approvals) {
  auto name = name_of_key(key);
  if (!name) return std::nullopt;
  Evaluated e;
  e.entry = row;
  e.key = std::string(key);
  e.install_dir = paths.install_dir(*name, row.version);
  e.data_dir = paths.data_dir(*name);
  if (!is_valid_version(row.version)) {
    e.resolved = base::fail(std::string(kBadVersion));
  } else {
    e.resolved = resolve(e.install_dir);
    if (e.resolved && (e.resolved->manifest.name != *name || e.resolved->manifest.version != row.version))
      e.resolved = base::fail(std::string(kMismatch));
  }
  // Only what can run is fingerprinted: the walk reads every byte of the folder.
  if (e.resolved && e.resolved->has_executable_parts()) {
    if (auto digest = content_sha(e.resolved->root)) e.current_sha256 = std::move(*digest);
  }
  const auto found = approvals.find(e.key);
  const ApprovalRecord* approval = found == approvals.end() ? nullptr : &found->second;
  e.trust = decide_trust(e, approval);
  e.app_requirement_met = !e.resolved || app_requirement_met(e.resolved->manifest.requires_app, app_version);
  e.approval_enabled = approval ? approval->enabled : true;
  return e;
}

base::Result<std::vector<Evaluated>> evaluate_all_at(const Paths& paths) {
  ASSIGN_OR_RETURN(Stores stores, read_stores(paths));
  const std::string version = app_version();
  std::vector<Evaluated> out;
  for (const auto& [key, row] : stores.installed)
    if (auto e = evaluate(version, paths, key, row, stores.approvals)) out.push_back(std::move(*e));
  return out;
}

base::Result<Evaluated> evaluate_one_at(const Paths& paths, std::string_view name) {
  ASSIGN_OR_RETURN(Stores stores, read_stores(paths));
  const std::string key = entry_key(name);
  if (const auto row = stores.installed.find(key); row != stores.installed.end())
    if (auto e = evaluate(app_version(), paths, key, row->second, stores.approvals)) return std::move(*e);
  return base::fail("Das Plugin „" + std::string(name) + "“ ist nicht installiert.");
}

base::Result<std::vector<Evaluated>> evaluate_all(const framework::App& app) {
  ASSIGN_OR_RETURN(Paths paths, Paths::of(app));
  return evaluate_all_at(paths);
}

base::Result<Evaluated> evaluate_one(const framework::App& app, std::string_view name) {
  ASSIGN_OR_RETURN(Paths paths, Paths::of(app));
  return evaluate_one_at(paths, name);
}

std::string canonical_json(const nlohmann::json& value) { return agent_settings::canonical_json(value); }

PluginView view_of(const Evaluated& e, bool executables_allowed) {
  PluginView view;
  view.key = e.key;
  view.name = e.name();
  view.version = e.entry.version;
  view.scope = e.entry.scope;
  view.enabled = e.entry.enabled;
  view.install_path = path_text(e.install_dir);
  view.sha256 = e.entry.sha256;
  view.integrity = e.current_sha256 && *e.current_sha256 != e.entry.sha256 ? "modified" : "ok";
  view.trust = e.trust;
  view.executables_allowed = executables_allowed;
  view.app_requirement_met = e.app_requirement_met;
  view.executables_active = e.entry.enabled && e.approval_enabled && e.app_requirement_met &&
                            e.trust == Trust::Approved && executables_allowed && e.resolved.has_value();
  if (!e.resolved) {
    view.error = e.resolved.error();
    return view;
  }
  const Resolved& resolved = *e.resolved;
  const Manifest& manifest = resolved.manifest;
  view.description = manifest.description;
  view.author = manifest.author;
  view.manifest_path = path_text(resolved.manifest_path);
  if (resolved.has_executable_parts()) view.approval_hash = resolved.approval_hash();
  view.requires_app = manifest.requires_app;
  for (const auto& runtime : manifest.runtimes)
    view.runtimes.push_back({runtime, processes::find_executable(runtime).has_value()});
  view.surfaces = manifest.surfaces;
  view.skills = resolved.skills;
  view.hooks = resolved.hooks;
  for (const auto& [server, entry] : resolved.mcp_servers)
    view.mcp_servers.push_back(server_view(view.name, server, entry));
  view.unsupported = manifest.unsupported;
  view.warnings = resolved.warnings;
  return view;
}

PluginServerView server_view(std::string_view plugin, std::string_view server, const nlohmann::json& entry) {
  PluginServerView view;
  view.name = std::string(server);
  view.server_name = mcp_names::plugin_server_name(plugin, server);
  if (!entry.is_object()) return view;
  // nlohmann's objects keep their members in key byte order already.
  if (const auto env = entry.find("env"); env != entry.end() && env->is_object()) {
    for (const auto& [key, value] : env->items()) {
      view.env_keys.push_back(key);
      view.env.emplace_back(key, text_of(value));
    }
  }
  if (const auto command = entry.find("command"); command != entry.end() && command->is_string())
    view.command = command->get<std::string>();
  if (const auto args = entry.find("args"); args != entry.end() && args->is_array())
    for (const auto& arg : *args) view.args.push_back(text_of(arg));
  view.cwd = optional_text(entry, "cwd");
  view.url = optional_text(entry, "url");
  return view;
}

}  // namespace plugins
