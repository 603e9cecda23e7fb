#pragma once
// What child shells need of the user's shell environment: the kind of a shell program by its
// name, this run's snapshot of the login shell (none yet: the snapshot is not made in this
// build), and the private empty folder passed as ZDOTDIR so zsh reads no start-up files.
//
// Thread-safety: stateless; safe from any thread. empty_zdotdir checks the folder afresh at
// every call.

#include <filesystem>
#include <optional>
#include <string_view>

namespace framework {
class App;
}

namespace shell_snapshot {

enum class ShellKind { Zsh, Bash, PosixSh, Other };

// By the base name (after the last "/" or "\"), exact: zsh, bash, sh/dash, else Other.
[[nodiscard]] ShellKind shell_kind(std::string_view shell);

// The snapshot file to source for that shell; always nothing for now.
[[nodiscard]] std::optional<std::filesystem::path> snapshot_for(const framework::App& app, std::string_view shell);

// "<app data>/agent-zdotdir/empty": owned by us, 0700, empty (re-created when it is not);
// a fresh private folder in the temporary folder when that cannot be had.
[[nodiscard]] std::filesystem::path empty_zdotdir(const framework::App& app);

}  // namespace shell_snapshot
