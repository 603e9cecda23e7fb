// The login-shell and tool-folder lookup comes later; until then the launcher's own lookup serves.
#include "local_mcp/runtime.h"

namespace local_mcp::runtime {

std::optional<std::filesystem::path> resolve_program(std::string_view) { return std::nullopt; }
std::optional<std::string> child_path_for(const std::filesystem::path&) { return std::nullopt; }

}  // namespace local_mcp::runtime
