// Stand-in until built.
#include "local_mcp/registry.h"

namespace local_mcp {
const char* approval_text(Approval a) { return a == Approval::Approved ? "approved" : a == Approval::Pending ? "pending" : "changed"; }
FileServerState& StoredConfig::file_state_mut(const std::string& id) { file_servers.push_back({.id = id}); return file_servers.back(); }
bool is_file_server_id(std::string_view id) { return id.starts_with("file_"); }
base::Result<std::filesystem::path> config_path(framework::App&) { return base::fail("not built yet"); }
base::Result<StoredConfig> read_config_at(const std::filesystem::path&) { return base::fail("not built yet"); }
base::Status write_config_at(const std::filesystem::path&, const StoredConfig&) { return base::fail("not built yet"); }
std::string config_text(const StoredConfig&) { return {}; }
base::Status write_private_file(const std::filesystem::path&, std::string_view) { return base::fail("not built yet"); }
base::Result<ServerConfig> find_server(framework::App&, std::string_view) { return base::fail("not built yet"); }
std::string launch_hash_of(const ServerConfig&) { return {}; }
ServerConfig file_server_config(const files::FileServer&, const FileServerState*) { return {}; }
bool is_valid_server_name(std::string_view) { return false; }
bool is_valid_env_key(std::string_view) { return false; }
bool is_dangerous_env_key(std::string_view) { return true; }
std::optional<std::string> lookup_env(std::string_view) { return std::nullopt; }
base::Result<McpTool> tool_from_stored(std::string_view) { return base::fail("not built yet"); }
}  // namespace local_mcp
