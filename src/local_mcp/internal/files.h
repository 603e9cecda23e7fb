#pragma once
// MCP servers declared in files (a project's .ambrel/mcp.json and .mcp.json, the user's
// ~/.ambrel/mcp.json) and by plugins: finding and reading the files, checking every entry,
// expanding its placeholders, and naming, identifying and hashing what it would launch. Nothing
// is started here; a declared server runs once its launch hash is approved.
//
// Thread-safety: functions over the file system (the lookup aside); safe from any thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string_view>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace local_mcp::files {

enum class Origin { Workspace, Global, Plugin };
// "workspace", "global", "plugin".
[[nodiscard]] const char* origin_text(Origin origin);

using Pairs = std::vector<std::pair<std::string, std::string>>;

// One declared server as read from its file.
struct FileServer {
  std::string id;
  std::string name;
  std::filesystem::path path;  // the declaring file
  std::string command;
  std::vector<std::string> args;
  Pairs env;
  Pairs headers;
  std::string launch_hash;
  std::optional<std::filesystem::path> project_root;
  std::optional<std::string> cwd;
  std::optional<std::string> url;
  Origin origin = Origin::Global;
};

// A refused entry of a declaration file.
struct SkippedEntry {
  std::string name;
  std::string reason;  // camelCase code
  std::optional<std::string> detail;
};

// One declaration file that was looked at.
struct ConfigFileView {
  std::string path;
  Origin origin = Origin::Global;
  std::size_t server_count = 0;
  std::optional<std::string> error;
  std::vector<SkippedEntry> skipped;
};
// Keys path, origin, serverCount, error, skipped (each name, reason, detail).
[[nodiscard]] nlohmann::ordered_json config_file_json(const ConfigFileView& view);

// ---- Expansion and identity ------------------------------------------------------------------

// A variable's value; none when it is unset (or, over the environment, not valid UTF-8).
using VarLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment as a lookup.
[[nodiscard]] VarLookup environment_lookup();

// "${NAME}" and "${NAME:-default}" replaced; the first missing variable's name as the failure.
[[nodiscard]] std::expected<std::string, std::string> expand_vars(std::string_view text, const VarLookup& lookup);
// The launch hash of a process server and of an HTTP server: 16 lower-case hex digits.
[[nodiscard]] std::string launch_hash(std::string_view command, const std::vector<std::string>& args, const Pairs& env,
                                      std::string_view cwd);
[[nodiscard]] std::string url_launch_hash(std::string_view url, const Pairs& headers);

// ---- Declaration files ----------------------------------------------------------------------

inline constexpr std::size_t kDeclarationFileCap = 262'144;
inline constexpr std::size_t kMaxEntriesPerFile = 50;

struct ParseContext {
  std::filesystem::path root;  // relative folders resolve against it; the default working folder
  std::filesystem::path path;  // the declaring file as built from the root (the id's input)
  VarLookup lookup;
  std::optional<std::filesystem::path> home;
  std::optional<std::string> plugin_name;  // a plugin's servers only
  Pairs plugin_variables;                  // looked up before `lookup`
  Origin origin = Origin::Global;
};

struct Parsed {
  std::vector<FileServer> servers;    // key order
  std::vector<SkippedEntry> skipped;  // file order
};
// One "mcpServers" object; adds each accepted server's name to `taken`.
[[nodiscard]] Parsed parse_servers(const nlohmann::json& servers, const ParseContext& context,
                                   std::set<std::string>& taken);

struct DiscoveredServers {
  std::vector<FileServer> servers;
  std::vector<ConfigFileView> files;
};
// The files of the project roots (in the given order) and of the home folder; `taken` is copied.
[[nodiscard]] DiscoveredServers discover(const std::vector<std::filesystem::path>& roots,
                                         const std::optional<std::filesystem::path>& home,
                                         const std::set<std::string>& taken, const VarLookup& lookup);
// discover's outcome, kept while nothing it was made from has changed: the stamps of each file
// and of the names on its way from its root (a swapped folder or link shows there), the
// variables its entries looked up and the arguments. Stamps that a write within the same clock
// tick could repeat keep nothing. Then a call costs a look at each name instead of a read.
[[nodiscard]] std::shared_ptr<const DiscoveredServers> discover_kept(const std::vector<std::filesystem::path>& roots,
                                                                     const std::optional<std::filesystem::path>& home,
                                                                     const std::set<std::string>& taken,
                                                                     const VarLookup& lookup);

[[nodiscard]] std::string scalar_text(const nlohmann::json& value);
[[nodiscard]] SkippedEntry skip(std::string_view key, std::string_view reason,
                                std::optional<std::string> detail = std::nullopt);
// "~" and "~/…" against the home folder, an absolute folder as it is, anything else below the
// root; nothing is normalised.
[[nodiscard]] std::filesystem::path resolve_dir(std::string_view folder, const std::filesystem::path& root,
                                                const std::optional<std::filesystem::path>& home);
// A bare program name and an absolute path as they are; a relative path below the working folder.
[[nodiscard]] std::string resolve_command_path(std::string_view command, std::string_view cwd);

// ---- Plugin servers ----------------------------------------------------------------------------

// One approved, active plugin's servers as the loader hands them over.
struct PluginMcpSource {
  std::string plugin_name;
  std::filesystem::path install_dir;
  std::filesystem::path data_dir;
  std::filesystem::path manifest_path;
  nlohmann::json servers;  // the manifest's server entries by name
};
// Never fails: every problem is a skipped entry of the plugin's view.
[[nodiscard]] DiscoveredServers discover_plugins(const std::vector<PluginMcpSource>& sources,
                                                 const std::optional<std::filesystem::path>& home,
                                                 const std::set<std::string>& taken, const VarLookup& lookup);

}  // namespace local_mcp::files
