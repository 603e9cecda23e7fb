#pragma once
// One installed plugin as it stands now: its installed row, its approval row, its manifest
// resolved from the install folder and, for a plugin that can run something, the digest of
// that folder computed afresh. From these: its trust (does the approval still cover what it
// would run), its integrity (do its files still match the install) and whether this
// application's version meets its requirement; and the view the front end gets of it.
//
// Thread-safety: evaluations read files only, take no lock and may run anywhere at once.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "plugins/internal/manifest.h"
#include "plugins/internal/store.h"

namespace framework {
class App;
}

namespace plugins {

enum class Trust { NotNeeded, Approved, Pending, Changed };
[[nodiscard]] std::string_view trust_text(Trust trust);  // "notNeeded", "approved", …

struct Evaluated {
  InstalledEntry entry;
  std::string key;
  std::filesystem::path install_dir;  // from the row's version as stored
  std::filesystem::path data_dir;     // need not exist
  base::Result<Resolved> resolved = base::fail(std::string());
  std::optional<std::string> current_sha256;
  bool app_requirement_met = true;
  bool approval_enabled = true;
  Trust trust = Trust::Pending;

  [[nodiscard]] std::string name() const;  // the key's name part
};

struct RuntimeView {
  std::string name;
  bool found = false;
};

struct PluginServerView {
  std::string name;
  std::optional<std::string> server_name;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::vector<std::string> env_keys;
  std::vector<std::pair<std::string, std::string>> env;  // byte order of the keys
  std::optional<std::string> cwd;
  std::optional<std::string> url;
};

struct PluginView {
  std::string key, name, version, scope;
  bool enabled = false;
  std::optional<std::string> description;
  std::optional<Author> author;
  std::string install_path;
  std::optional<std::string> manifest_path;
  std::string sha256;
  std::string integrity;  // "ok" or "modified"
  Trust trust = Trust::Pending;
  std::optional<std::string> approval_hash;
  bool executables_active = false;
  bool executables_allowed = false;
  bool app_requirement_met = true;
  std::optional<std::string> requires_app;
  std::vector<RuntimeView> runtimes;
  std::vector<std::string> surfaces;
  std::vector<SkillEntry> skills;
  std::optional<nlohmann::json> hooks;
  std::vector<PluginServerView> mcp_servers;
  std::vector<std::string> unsupported;
  std::vector<std::string> warnings;
  std::optional<std::string> error;
};

// The 25 keys in their order, absent values written as null.
[[nodiscard]] nlohmann::ordered_json to_json(const PluginView& view);
[[nodiscard]] nlohmann::ordered_json to_json(const PluginServerView& view);

// The name of a well-formed "<name>@local" key.
[[nodiscard]] std::optional<std::string> name_of_key(std::string_view key);

// This program's version as major.minor.patch[-pre][+build].
[[nodiscard]] std::string app_version();
// Whether `app_version` meets `requirement`: only ">=" is judged, by dotted unsigned numbers.
[[nodiscard]] bool app_requirement_met(const std::optional<std::string>& requirement, std::string_view app_version);

// The organisation's switch for plugin programs, false when the application has no hook policy.
[[nodiscard]] bool executables_allowed(const framework::App& app);

// Nothing for a key that is not well formed.
[[nodiscard]] std::optional<Evaluated> evaluate(std::string_view app_version, const Paths& paths, std::string_view key,
                                                const InstalledEntry& row, const ApprovalMap& approvals);
[[nodiscard]] base::Result<std::vector<Evaluated>> evaluate_all(const framework::App& app);
[[nodiscard]] base::Result<Evaluated> evaluate_one(const framework::App& app, std::string_view name);
// The same over given places, for callers that computed them already.
[[nodiscard]] base::Result<std::vector<Evaluated>> evaluate_all_at(const Paths& paths);
[[nodiscard]] base::Result<Evaluated> evaluate_one_at(const Paths& paths, std::string_view name);

// The canonical text the approval hash is taken over: no white space, members in key byte order.
[[nodiscard]] std::string canonical_json(const nlohmann::json& value);

[[nodiscard]] PluginView view_of(const Evaluated& evaluation, bool executables_allowed);
[[nodiscard]] PluginServerView server_view(std::string_view plugin, std::string_view server,
                                           const nlohmann::json& entry);

}  // namespace plugins
