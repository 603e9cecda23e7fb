// Stand-in until built.
#include "mcp_names/plugin_server_names.h"

namespace local_mcp::files {
std::string slug_unbounded(std::string_view) { return {}; }
std::string file_server_id(std::string_view, std::string_view) { return {}; }
std::string file_server_id(const std::filesystem::path&, std::string_view) { return {}; }
std::optional<std::string> plugin_server_name(std::string_view, std::string_view) { return std::nullopt; }
std::string plugin_server_id(std::string_view, std::string_view) { return {}; }
std::optional<std::string> plugin_server_id_for(std::string_view, std::string_view) { return std::nullopt; }
}  // namespace local_mcp::files
