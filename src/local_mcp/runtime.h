#pragma once
// Finding a server's program: on the user's login-shell PATH and in the version-manager and tool
// folders of the home folder, and the PATH its child gets. Until that lookup is built both
// answer none, so the launcher falls back on command_resolver::find_executable.
//
// Thread-safety: safe from any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace local_mcp::runtime {

// A full program path for a bare command name; none for a command with "/" or "\".
[[nodiscard]] std::optional<std::filesystem::path> resolve_program(std::string_view command);
// For an absolute program path: its folder first, then this process's PATH without it.
[[nodiscard]] std::optional<std::string> child_path_for(const std::filesystem::path& program);

}  // namespace local_mcp::runtime
