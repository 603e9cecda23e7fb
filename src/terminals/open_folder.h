#pragma once
// Opening a granted folder in the editor, a terminal or the file manager. The program is
// started detached (own session, stdio on the null device) in that folder, and reaped by the
// spawning helper; its own failures are not observed.
//
// Thread-safety: stateless; safe from any thread (meant for the main thread: it never waits).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "workspace_core/scope.h"

namespace workspace_access {
class ZorivuState;
}

namespace terminals {

// "files", "editor" or "terminal" (exact); anything else is "Unbekanntes Ziel.".
[[nodiscard]] base::Status code_open_folder_in(const workspace_access::ZorivuState& access, workspace_core::Scope scope,
                                               std::string_view path, std::string_view target);
// `folder_fd` / `cwd_fd`: the folder opened, which the program starts in instead of the path (-1:
// the path by name).
[[nodiscard]] base::Status open_in_file_manager(const std::filesystem::path& folder, int folder_fd = -1);
[[nodiscard]] base::Status spawn_launcher(const std::string& program, const std::vector<std::string>& args,
                                          const std::filesystem::path& cwd, int cwd_fd = -1);

}  // namespace terminals
