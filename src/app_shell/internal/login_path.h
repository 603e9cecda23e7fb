#pragma once
// The PATH of the user's login shell: start-up asks the shell what its start-up files make
// of PATH and merges that into this process's PATH, so every child finds the user's tools.
//
// Thread-safety: runs once, from start-up's settling thread (base/child_environment.h); whoever
// starts a child or reads PATH waits for it there.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace app_shell {

// The probed pieces (empty ones dropped, duplicates kept), then the current pieces not
// present yet.
std::string merge(std::string_view probed, std::string_view current);

// Probes the user's shell (interactive first, then login-only; processes/login_shell.h) and sets PATH when the merge
// changes it. Fails only when the system refuses to set PATH. When `cancel_fd` becomes readable
// the probes stop and PATH stays as it was.
base::Status import_login_path(int cancel_fd = -1);

}  // namespace app_shell
