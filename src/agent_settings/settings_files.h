#pragma once
// The agent's settings files (the user's and each project's `.ambrel/settings.json` and
// `settings.local.json`): reading one fenced to its folder, taking its root object and hooks,
// the canonical JSON that approval hashes are computed over, the one approval hash, loading the
// files of a set of folders, and the hook templates a project's local file can take.
//
// This module knows nothing of hook approvals; the approval store builds on it, and callers hand
// approvals in as a lookup. Every call is a pure function or works on files without shared
// state: safe from any thread; the file work blocks, so call it from the blocking pool.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace agent_settings {

inline constexpr std::size_t kMaxSettingsBytes = 262144;

// ---- Canonical JSON ----------------------------------------------------------------------

// The text approval hashes are computed from, byte for byte stable: no white space, object
// members by the bytes of their keys, 64-bit integers as digits, other numbers as the shortest
// text that reads back the same (100.0, 1e21, 1.5e-7), only the escapes JSON needs.
[[nodiscard]] std::string canonical_json(const nlohmann::json& value);
// The same texts of scalars in the two-space form files are written in: each member and element
// on its own line, ": " after a key, "{}" and "[]" for empty containers, no final line feed.
// Members by key bytes.
[[nodiscard]] std::string indented_json(const nlohmann::json& value);
// The two-space form keeping the members in the order they were put in, for stores whose
// records have a fixed member order ("hash" before "approvedAt").
[[nodiscard]] std::string indented_json(const nlohmann::ordered_json& value);

// Lower-case hex SHA-256 of the canonical JSON of `value`; with `path`, of that text, a line
// feed and the path, which pins an approval to the file that declared what was approved.
[[nodiscard]] std::string approval_hash(const nlohmann::json& value,
                                        std::optional<std::string_view> path = std::nullopt);

// ---- Reading one settings file -----------------------------------------------------------

// The file's text; nothing when it does not exist (a dangling link included); else the German
// refusal or the system's error text. The file's real location must lie inside the real
// location of `fence`, be a regular file of at most 256 KiB, and hold UTF-8.
[[nodiscard]] base::Result<std::optional<std::string>> read_fenced(const std::filesystem::path& path,
                                                                   const std::filesystem::path& fence);

// The top-level object ("Kein gültiges JSON: …" / "Die Datei enthält kein JSON-Objekt.").
// A key given twice keeps its last value.
[[nodiscard]] base::Result<nlohmann::json> root_object(std::string_view text);

// A copy of the object's "hooks" value; null when absent.
[[nodiscard]] nlohmann::json hooks_from(const nlohmann::json& object);

// The hooks hash: approval_hash(hooks, path) with the path as the caller composed it (invalid
// UTF-8 replaced); nothing for null hooks.
[[nodiscard]] std::optional<std::string> hooks_hash_of(const nlohmann::json& hooks, const std::filesystem::path& path);

// root_object, hooks_from and hooks_hash_of in a row.
[[nodiscard]] base::Result<std::optional<std::string>> hooks_hash_of_text(std::string_view text,
                                                                          const std::filesystem::path& path);

// A path as text, invalid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

// ---- The settings of a set of project folders -------------------------------------------

enum class SettingsSource { User, Project, Local };
[[nodiscard]] std::string_view source_name(SettingsSource source);

struct SettingsFile {
  std::string path;
  SettingsSource source = SettingsSource::Project;
  std::optional<std::string> root;  // the project folder; none for the user's file
  std::string permissions_json;     // the permissions value as canonical JSON text
  std::string hash;                 // of the canonical permissions
  std::string hooks_json;           // the hooks value as canonical JSON text ("null" when none)
  std::optional<std::string> hooks_hash;
  bool hooks_approved = false;
};

struct SettingsFileError {
  std::string path;
  SettingsSource source = SettingsSource::Project;
  std::optional<std::string> root;
  std::string error;
};

struct AgentSettingsBundle {
  std::vector<SettingsFile> files;
  std::vector<SettingsFileError> errors;
};

// The requested folders that equal a granted one, sorted by components, each once.
[[nodiscard]] std::vector<std::filesystem::path> shared_roots(const std::vector<std::filesystem::path>& requested,
                                                              const std::vector<std::filesystem::path>& granted);
// Reads one file into the bundle: nothing for a missing file, an error entry for a bad one.
void read_into(AgentSettingsBundle& bundle, SettingsSource source, const std::filesystem::path& path,
               const std::filesystem::path& fence, const std::optional<std::filesystem::path>& root);
// Each folder's local file, then its project file; the user's file last when a home is known.
[[nodiscard]] AgentSettingsBundle load(const std::vector<std::filesystem::path>& roots,
                                       const std::optional<std::filesystem::path>& home);
// The approved hash recorded for a path text, if any.
using ApprovedHash = std::function<std::optional<std::string>(std::string_view path)>;
void mark_approved_hooks(AgentSettingsBundle& bundle, const ApprovedHash& approved);
[[nodiscard]] std::string bundle_json(const AgentSettingsBundle& bundle);

// ---- Hook templates and the local settings file -----------------------------------------

struct HookTemplate {
  std::string_view id;
  std::string_view detect_file;
  std::string_view check;
  std::string_view case_pattern;
};
inline constexpr HookTemplate kHookTemplates[] = {
    {"tsc", "tsconfig.json", "npx --no-install tsc --noEmit -p .",
     "*.ts|*.tsx|*.mts|*.cts|tsconfig.json|*/tsconfig.json"},
    {"cargo", "Cargo.toml", "cargo check --quiet --message-format short", "*.rs|Cargo.toml|*/Cargo.toml"},
};
inline constexpr std::string_view kTemplateEvent = "PostToolUse";

// The POSIX script of a template: silent unless ZORV_FILE fits the pattern and the check fails,
// then one line of hook output JSON with the check's first 40 lines; always status 0.
[[nodiscard]] std::string template_script(const HookTemplate& t);
// {"hooks": [{"command": script, "timeout": 120, "type": "command"}], "matcher": "editFile|writeFile"}
[[nodiscard]] nlohmann::json template_group(const HookTemplate& t);
// The templates whose detect file is a regular file in `root` (links followed), in table order.
[[nodiscard]] std::vector<const HookTemplate*> templates_for(const std::filesystem::path& root);
// The template by id when it fits the folder; its group.
[[nodiscard]] base::Result<nlohmann::json> template_for(const std::filesystem::path& root, std::string_view id);
// `root` when it equals a granted folder ("Der Ordner ist nicht freigegeben." otherwise).
[[nodiscard]] base::Result<std::filesystem::path> shared_root(const std::filesystem::path& root,
                                                              const std::vector<std::filesystem::path>& granted);
// The settings text with `group` appended under hooks.<event>, as two-space JSON and a line
// feed; nothing when an equal group is listed already.
[[nodiscard]] base::Result<std::optional<std::string>> with_hook_group(const std::optional<std::string>& existing,
                                                                       std::string_view event,
                                                                       const nlohmann::json& group);
// Writes root/.ambrel/settings.local.json atomically, never through a link; its path.
[[nodiscard]] base::Result<std::filesystem::path> write_local_settings(const std::filesystem::path& root,
                                                                       std::string_view text);

}  // namespace agent_settings
