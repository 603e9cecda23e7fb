#pragma once
// The PATH of the user's login shell: start-up asks the shell what its start-up files make
// of PATH and merges that into this process's PATH, so every child finds the user's tools.
//
// Thread-safety: runs once at the very start, before any other thread of the program.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace login_path {

// The user's shell: SHELL when set, valid UTF-8 and not empty, else the passwd entry's
// shell, else "/bin/sh".
std::string user_shell();

// Runs `shell` with "-ilc" (interactive) or "-lc" and the script printf '%s\n' "$PATH";
// the last non-empty line when it is an absolute path. Nothing on any failure, a non-zero
// exit or the 3 s (interactive) / 2 s deadline, at which the shell's whole group is killed.
std::optional<std::string> probe_shell_path(const std::string& shell, bool interactive);

// The probed pieces (empty ones dropped, duplicates kept), then the current pieces not
// present yet.
std::string merge(std::string_view probed, std::string_view current);

// Probes (interactive first, then login-only) and sets PATH when the merge changes it.
// Fails only when the system refuses to set PATH.
base::Status import_login_path();

}  // namespace login_path
