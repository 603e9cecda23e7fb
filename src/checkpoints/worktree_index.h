#pragma once
// The in-memory index of registered agent worktrees, as the workspace rules read it: pairs of
// (repository folder, worktree folder) in registry order. Until the worktree registry exists
// the index is empty; tests install pairs through the seam below.
//
// Thread-safety: all functions are thread-safe; index_snapshot returns a copy.

#include <filesystem>
#include <utility>
#include <vector>

namespace worktree {

using IndexPair = std::pair<std::filesystem::path, std::filesystem::path>;

// A copy taken under the index lock.
[[nodiscard]] std::vector<IndexPair> index_snapshot();

// Replaces the index (tests only).
void set_index_for_testing(std::vector<IndexPair> pairs);

}  // namespace worktree

#include "framework/app.h"

namespace worktree {
// Loads the worktree registry; none is kept in this build yet, so the index stays empty.
inline void init(framework::App&) {}

}  // namespace worktree
