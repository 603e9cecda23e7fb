#pragma once
// Whether a code-workspace folder is a git work tree, making it a repository whose first branch
// is "main", and whether the repository would run hooks of its own.
//
// Thread-safety: blocking bodies for a blocking-pool thread; no state.

#include <string_view>

#include "base/result.h"
#include "workspace_access/access_state.h"

namespace git {

[[nodiscard]] base::Result<bool> is_repo_inner(const workspace_access::ZorivuState& state, std::string_view cwd);
[[nodiscard]] base::Status init_inner(const workspace_access::ZorivuState& state, std::string_view cwd);
[[nodiscard]] base::Result<bool> has_hooks_inner(const workspace_access::ZorivuState& state, std::string_view cwd);

}  // namespace git
