#pragma once
// Finding a server's program and the PATH its child gets; whether the runtime behind the two
// common launchers is installed; the editor's file and folder picker; revealing the registry file.
//
// The lookup order: this process's PATH, then the folders of Node.js and Python installers and
// version managers under the home folder and a few fixed ones, then the folders of the PATH the
// user's login shell reports. The version folders and the fixed ones are read at every lookup, so
// a runtime installed while the program runs is found; the login shell runs once per process.
//
// Thread-safety: safe from any thread; pick_path must not be called on the main thread (it waits
// there for the picker's answer).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "processes/login_shell.h"

namespace framework {
class App;
}

namespace local_mcp::runtime {

// A full program path for a bare command name; none for a command with "/" or "\".
[[nodiscard]] std::optional<std::filesystem::path> resolve_program(std::string_view command);
// For an absolute program path: its folder first, then this process's PATH without it.
[[nodiscard]] std::optional<std::string> child_path_for(const std::filesystem::path& program);

// The answer of local_mcp_check_runtime.
struct RuntimeCheck {
  bool found = false;
  std::optional<std::string> path;  // lossy UTF-8
  std::string install_command;
};
// {"found","path","installCommand"} in that order.
[[nodiscard]] std::string runtime_check_json(const RuntimeCheck& check);

// "node" (its program npx) or "python" (uvx): found or not, with the hint how to install it;
// "Unbekannte Laufzeit „{}“." for any other name.
[[nodiscard]] base::Result<RuntimeCheck> check_runtime(std::string_view runtime);

// The first folder's entry named `command` that is a regular file (links followed) with an
// execute bit; an empty folder joins to the bare command. Unreadable entries are skipped.
[[nodiscard]] std::optional<std::filesystem::path> find_in_dirs(std::string_view command,
                                                                const std::vector<std::filesystem::path>& dirs);
// The sub-folder of `folder` with the highest version-like name ("v20.10.0" above "v20.9.0");
// none when it cannot be listed or holds no folder.
[[nodiscard]] std::optional<std::filesystem::path> newest_version_dir(const std::filesystem::path& folder);
// The folders searched after PATH, in order, for this home folder (none: only the fixed ones).
// Version folders are chosen anew at each call.
[[nodiscard]] std::vector<std::filesystem::path> extra_dirs(const std::optional<std::filesystem::path>& home);

// The PATH the user's login shell prints (8 s for the shell, 1 s for its output after it exits).
[[nodiscard]] std::optional<std::string> probe_login_shell_path();
using processes::last_path_line;

namespace login_shell_dirs {
// The folders of probe_login_shell_path's answer, probed on the first call and kept for the life of
// the process; empty when the probe failed. Concurrent first callers share the one probe.
[[nodiscard]] const std::vector<std::filesystem::path>& dirs();
}  // namespace login_shell_dirs

// resolve_program with the home folder and the login-shell folders given; `login_dirs` is asked
// only when nothing before it matched.
using LoginDirs = std::function<const std::vector<std::filesystem::path>&()>;
[[nodiscard]] std::optional<std::filesystem::path> resolve_program_in(std::string_view command,
                                                                      const std::optional<std::filesystem::path>& home,
                                                                      const LoginDirs& login_dirs);
// child_path_for against `current` (none: PATH unset).
[[nodiscard]] std::optional<std::string> child_path_with(const std::filesystem::path& program,
                                                         std::optional<std::string_view> current);

// The path picked in a plain file ("file") or folder ("folder") picker shown on the main thread;
// none when cancelled or closed unanswered. "Unbekannte Auswahl „{}“." for another kind, "URL-Pfade
// werden nicht unterstützt." for a non-local choice.
[[nodiscard]] base::Result<std::optional<std::string>> pick_path(framework::App& app, std::string_view kind);

// Shows the registry file selected in the file manager, or its folder while there is no file yet;
// the file's path either way.
[[nodiscard]] base::Result<std::string> reveal_config(framework::App& app);

}  // namespace local_mcp::runtime
