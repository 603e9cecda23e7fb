#pragma once
// One file's diff (index, work tree or both; an untracked file against /dev/null) and its
// content in HEAD, for the file view of the coding workspace.
//
// Thread-safety: blocking bodies for a blocking-pool thread; no state.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "workspace_access/access_state.h"

namespace git {

[[nodiscard]] base::Result<std::string> diff_inner(const workspace_access::ZorivuState& state, std::string_view cwd,
                                                   const std::string& path, const std::optional<std::string>& mode);
[[nodiscard]] base::Result<std::string> show_head_inner(const workspace_access::ZorivuState& state,
                                                        std::string_view cwd, const std::string& path);

}  // namespace git
