#pragma once
// The registry of local MCP servers, "local-mcp-servers.json" in the application-data folder:
// the app-managed servers and the stored state of declared ones; its strict reader and its
// writer, the private atomic file write, the lookups, the name rules and the launch hash.
// No secret value is ever written here: the file keeps only names (envKeys, headerKeys).
//
// Thread-safety: the functions are blocking and touch only what they are given; every
// read-modify-write of the file runs under LocalMcpState::config_lock().

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "framework/app_data_files.h"
#include "local_mcp/internal/files.h"
#include "local_mcp/state.h"

namespace framework {
class App;
}

namespace local_mcp {

inline constexpr std::string_view kRegistryFile = framework::app_data::kLocalMcpServers;
inline constexpr std::uint64_t kDefaultTimeoutMs = 60000;
// find_server's answer for an id no server has (also the editor's, for an edit of one gone).
inline constexpr std::string_view kServerGone = "Dieser lokale MCP-Server ist nicht (mehr) eingerichtet.";

enum class Approval { Approved, Pending, Changed };
// "approved", "pending", "changed".
[[nodiscard]] const char* approval_text(Approval approval);

// What a declared server carries of its declaration (never written to the registry).
struct FileSource {
  std::filesystem::path path;
  files::Pairs env;
  files::Pairs headers;
  std::string launch_hash;
  std::optional<std::filesystem::path> project_root;
};

// One server as the whole subsystem sees it. Persisted fields in file order.
struct ServerConfig {
  std::string id;
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<std::string> env_keys;
  std::optional<std::string> cwd;
  std::uint64_t timeout_ms = kDefaultTimeoutMs;
  bool enabled = true;
  bool auto_start = false;
  std::vector<std::string> disabled_tools;
  std::vector<McpTool> cached_tools;
  std::optional<std::string> cached_config_hash;
  std::optional<std::string> url;
  std::vector<std::string> header_keys;
  // In memory only: present exactly for declared servers.
  std::optional<FileSource> source;
  files::Origin origin = files::Origin::Global;
  Approval approval = Approval::Approved;
};

// The stored state of one declared server.
struct FileServerState {
  std::string id;
  std::optional<std::string> approved_hash;
  bool enabled = true;
  bool auto_start = false;
  std::vector<std::string> disabled_tools;
  std::vector<McpTool> cached_tools;
  std::optional<std::string> cached_config_hash;
};

// The whole file.
struct StoredConfig {
  std::vector<ServerConfig> servers;
  std::vector<FileServerState> file_servers;
  // The record of `id`, appended with its defaults when there is none.
  FileServerState& file_state_mut(const std::string& id);
};

// True for the ids of declared servers (plugin servers included): they begin with "file_".
[[nodiscard]] bool is_file_server_id(std::string_view id);

// The data folder (created with its parents, 0777 before umask) joined with kRegistryFile.
[[nodiscard]] base::Result<std::filesystem::path> config_path(framework::App& app);
// A missing file: an empty registry. Another read failure: its own text. A bad text:
// "Die Konfiguration der lokalen MCP-Server ist beschädigt: {}" (line and column named).
[[nodiscard]] base::Result<StoredConfig> read_config_at(const std::filesystem::path& path);
// The same registry, shared by every reader while the file keeps its stamps (then one stat is
// all a read costs); read and parsed anew once they change.
[[nodiscard]] base::Result<std::shared_ptr<const StoredConfig>> read_config_shared(const std::filesystem::path& path);
// read_config_shared of config_path, whose folder is made only when the file is not there.
[[nodiscard]] base::Result<std::shared_ptr<const StoredConfig>> read_registry(framework::App& app);
// The two-space layout in table order, no final line break, through write_private_file.
[[nodiscard]] base::Status write_config_at(const std::filesystem::path& path, const StoredConfig& config);
// The registry's text as write_config_at writes it.
[[nodiscard]] std::string config_text(const StoredConfig& config);
// Atomic private write: a unique sibling "<stem>.tmp-…" made 0600, synced, renamed over the
// target. On failure the target keeps its content; the error is the I/O error's text.
[[nodiscard]] base::Status write_private_file(const std::filesystem::path& path, std::string_view bytes);

// A copy of the server with this id from a fresh load_all; "Dieser lokale MCP-Server ist nicht
// (mehr) eingerichtet." when none has it.
[[nodiscard]] base::Result<ServerConfig> find_server(framework::App& app, std::string_view id);

// 16 lower-case hex digits identifying what would be started (secret values not included).
[[nodiscard]] std::string launch_hash_of(const ServerConfig& config);
// A declared server combined with its stored state (defaults without one).
[[nodiscard]] ServerConfig file_server_config(const files::FileServer& server, const FileServerState* state);

[[nodiscard]] bool is_valid_server_name(std::string_view name);
[[nodiscard]] bool is_valid_env_key(std::string_view name);
// DYLD_*, LD_* (the Linux loader's variables), BASH_ENV and NODE_OPTIONS, in any case.
[[nodiscard]] bool is_dangerous_env_key(std::string_view name);

// The process's own variable, or none when unset or not UTF-8 (for expanding declarations).
[[nodiscard]] std::optional<std::string> lookup_env(std::string_view name);

}  // namespace local_mcp
