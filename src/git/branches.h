#pragma once
// The local branches, most recently committed first, with the current one; creating, renaming
// and deleting a branch.
//
// Thread-safety: blocking bodies for a blocking-pool thread; no state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "workspace_access/access_state.h"

namespace git {

struct GitBranch {
  std::string name;
  std::int64_t last_commit_unix = 0;
  std::string last_author;
};

struct GitBranches {
  std::string current;
  std::vector<GitBranch> all;
};

enum class DeleteMode { Merged, Force };

[[nodiscard]] base::Result<GitBranches> branches_inner(const workspace_access::ZorivuState& state,
                                                       std::string_view cwd);
[[nodiscard]] std::vector<GitBranch> parse_branches(std::string_view text);
[[nodiscard]] base::Status create_branch_inner(const workspace_access::ZorivuState& state, std::string_view cwd,
                                               const std::string& name, const std::optional<std::string>& start_point);
[[nodiscard]] base::Status rename_branch_inner(const workspace_access::ZorivuState& state, std::string_view cwd,
                                               const std::string& name, const std::string& new_name);
[[nodiscard]] base::Status delete_branch_inner(const workspace_access::ZorivuState& state, std::string_view cwd,
                                               const std::string& name, DeleteMode mode);

}  // namespace git
