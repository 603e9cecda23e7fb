#pragma once
// The commands around the servers that change nothing: MCP configurations of other assistants
// and editors found on this machine (handed to the front end as text for import), opening a
// declaration file in the user's default program, a server's recent error output and the
// folder of the MCP log files.
//
// Thread-safety: detect and open_config_file block on files (and the opener) and take no lock of
// the state; local_mcp_logs holds the runtime table's lock only while it copies the lines.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace framework {
class App;
}

namespace local_mcp {

class LocalMcpState;

// $XDG_CONFIG_HOME when it is an absolute path, else HOME/.config; none without either.
[[nodiscard]] std::optional<std::filesystem::path> config_home();
// The other assistant's own configuration file under config_home().
[[nodiscard]] std::optional<std::filesystem::path> vizari_desktop_config_path();

namespace detect {

struct DetectedConfig {
  std::string source;
  std::string path;  // invalid UTF-8 replaced
  std::string text;
};
// Keys source, path, text.
[[nodiscard]] nlohmann::ordered_json detected_config_json(const DetectedConfig& config);

struct Candidate {
  std::string source;
  std::filesystem::path path;
};

inline constexpr std::size_t kDetectFileCap = 4 * 1024 * 1024;

// The files looked at, in order: the other assistant's configuration (none without
// config_home()), then the assistant file and the editors' files under the home folder
// (base::home_folder(); none without one), the code editor's in config_home() or else the home
// folder's ".config".
[[nodiscard]] std::vector<Candidate> candidates();
// The candidates that are regular files of at most kDetectFileCap bytes holding UTF-8 text; the
// assistant file ".vizari.json" only with servers, and then reduced to its "mcpServers". A
// candidate is opened without waiting and without following a final link, so a FIFO or a
// device never holds the call.
[[nodiscard]] std::vector<DetectedConfig> detect(const std::vector<Candidate>& candidates);
[[nodiscard]] std::vector<DetectedConfig> detect();

}  // namespace detect

inline constexpr std::string_view kNotAConfigFile = "Diese Datei gehört nicht zu den MCP-Konfigurationen der App.";
// What a missing user-level declaration file is created with.
inline constexpr std::string_view kUserConfigTemplate = "{\n  \"mcpServers\": {}\n}\n";

// Hands a path to the default program (platform::opener in the app).
using Opener = std::function<base::Status(const std::filesystem::path& path)>;

// The user file (home/.ambrel/mcp.json) is created from the template when missing; any other
// path must be one of load_all's declaration files, and is never created.
[[nodiscard]] base::Status open_config_file(framework::App& app, const std::filesystem::path& path, const Opener& open);

inline constexpr std::size_t kDefaultLogTail = 200;
// The last `tail` lines of the id's error tail (200 when absent, at most the tail's 2000), oldest
// first.
[[nodiscard]] std::vector<std::string> local_mcp_logs(LocalMcpState& state, const std::string& id,
                                                      std::optional<std::uint64_t> tail);
// The MCP log folder as text (invalid UTF-8 replaced), created when missing; none without one.
[[nodiscard]] std::optional<std::string> local_mcp_log_dir(framework::App& app);

}  // namespace local_mcp
