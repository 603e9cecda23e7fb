#pragma once
// The records of MCP servers declared in files (a project's or the user's mcp.json) and by
// plugins, and of the declaration files looked at, as the loader hands them to the rest of the
// subsystem. The loader of those files comes with the declared-servers facility.

#include <filesystem>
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

}  // namespace local_mcp::files
