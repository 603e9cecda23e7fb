#pragma once
// A plugin folder read into one resolved plugin: its manifest (.ambrel-plugin/plugin.json, else
// .vizari-plugin/plugin.json) checked key by key, its hook and server declarations loaded and
// merged, its skills found, every path it names confined to the folder. Resolution only reads:
// it keeps no state and writes and caches nothing. The first fatal problem ends it with one
// German text; problems that leave the plugin usable become warnings.
//
// JSON documents of a plugin are read from one descriptor under a 262,144-byte cap, and a
// member named twice in one object is refused, so what a user approves is exactly what runs.
//
// Thread-safety: pure functions over the file system; safe from any thread, any number at once.

#include <cstddef>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace plugins {

inline constexpr std::size_t kJsonFileCap = 262'144;
inline constexpr std::size_t kMaxDescriptionChars = 2'000;
inline constexpr std::size_t kMaxSkills = 200;
inline constexpr std::size_t kMaxServers = 20;

struct Author {
  std::string name;
  std::optional<std::string> email;
  std::optional<std::string> url;
  friend bool operator==(const Author&, const Author&) = default;
};

// One declaration of hooks or servers: a document given inline, or the normalised relative path
// of a JSON file inside the plugin.
struct Source {
  enum class Kind { Inline, Path };
  Kind kind = Kind::Path;
  nlohmann::json document;  // Inline: a copy of the manifest's object
  std::string path;         // Path
  friend bool operator==(const Source&, const Source&) = default;
};

struct SkillEntry {
  std::string name;  // the skill folder's name
  std::string path;  // its SKILL.md relative to the plugin folder, "/"-joined
  friend bool operator==(const SkillEntry&, const SkillEntry&) = default;
};

struct Manifest {
  std::string name;
  std::string version;                   // "0.0.0" when the manifest has none
  std::vector<std::string> runtimes;     // requires.runtimes, in manifest order
  std::vector<std::string> surfaces;     // ["code", "zorivu"] when absent
  std::vector<std::string> unsupported;  // recognised, unsupported keys, byte order
  std::vector<std::string> warnings;     // "unknownKey:<key>", byte order
  std::optional<std::string> description;
  std::optional<Author> author;
  std::optional<std::vector<std::string>> skills;  // normalised folder paths
  std::optional<std::vector<Source>> hooks;
  std::optional<std::vector<Source>> mcp_servers;
  std::optional<std::string> requires_app;  // requires.app as written
};

struct Resolved {
  std::filesystem::path root;           // canonical plugin folder
  std::filesystem::path manifest_path;  // root/.ambrel-plugin/plugin.json or root/.vizari-plugin/plugin.json
  Manifest manifest;
  std::vector<SkillEntry> skills;                     // at most kMaxSkills, in discovery order
  std::vector<std::string> warnings;                  // skill warnings in order, then the manifest's warnings
  std::optional<nlohmann::json> hooks;                // merged event map, events in byte order; absent: none
  std::map<std::string, nlohmann::json> mcp_servers;  // by name, byte order; at most kMaxServers

  // Hooks present or at least one server; skills alone run nothing.
  [[nodiscard]] bool has_executable_parts() const { return hooks.has_value() || !mcp_servers.empty(); }
  // Lower-case hex SHA-256 of the canonical text of {"hooks": …, "mcpServers": {…}}.
  [[nodiscard]] std::string approval_hash() const;
};

// 1 to 32 bytes of a-z, 0-9 and "-", the first no "-" (manifest names, remove's argument).
[[nodiscard]] bool is_valid_plugin_name(std::string_view name);
// 1 to 32 bytes of ASCII letters, digits, "+", "-", ".", the first a letter or digit, no "..".
[[nodiscard]] bool is_valid_version(std::string_view version);

[[nodiscard]] base::Result<Resolved> resolve(const std::filesystem::path& folder);
[[nodiscard]] base::Result<Manifest> parse_manifest(const nlohmann::json& object);
// The merged servers of the manifest's documents (default ".mcp.json").
[[nodiscard]] base::Result<std::map<std::string, nlohmann::json>> resolve_mcp(const std::filesystem::path& root,
                                                                              const Manifest& manifest);
// The merged hooks of the manifest's documents (default "hooks/hooks.json").
[[nodiscard]] base::Result<std::optional<nlohmann::json>> resolve_hooks(const std::filesystem::path& root,
                                                                        const Manifest& manifest);
struct FoundSkills {
  std::vector<SkillEntry> skills;
  std::vector<std::string> warnings;
};
[[nodiscard]] base::Result<FoundSkills> resolve_skills(const std::filesystem::path& root, const Manifest& manifest);

[[nodiscard]] base::Result<nlohmann::json> read_json_file(const std::filesystem::path& path);
// Unicode white space trimmed; empty text, a leading "/" or "~", a backslash, ":", NUL or a ".."
// segment refused (quoting the text as given); "." and empty segments dropped; "" is the plugin folder.
[[nodiscard]] base::Result<std::string> normalize_rel(std::string_view text);
// `root` (canonical) joined with `rel`, canonicalised and fenced by whole components.
[[nodiscard]] base::Result<std::filesystem::path> inside_root(const std::filesystem::path& root, std::string_view rel);

[[nodiscard]] base::Result<std::optional<std::string>> string_field(const nlohmann::json& object, std::string_view key);
[[nodiscard]] base::Result<std::optional<Author>> parse_author(const nlohmann::json* value);
[[nodiscard]] base::Result<std::optional<std::vector<std::string>>> parse_paths(std::string_view key,
                                                                                const nlohmann::json* value);
[[nodiscard]] base::Result<std::optional<std::vector<Source>>> parse_sources(std::string_view key,
                                                                             const nlohmann::json* value);
// The documents the sources name, or the default file when there are none and it is a file.
[[nodiscard]] base::Result<std::vector<nlohmann::json>> source_values(const std::filesystem::path& root,
                                                                      const std::optional<std::vector<Source>>& sources,
                                                                      std::string_view default_rel);

}  // namespace plugins
