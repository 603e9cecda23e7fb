#pragma once
// The in-memory index of registered agent worktrees, as the workspace rules read it: pairs of
// (repository folder in canonical form, worktree folder as registered) in registry order. The
// registry (checkpoints/worktree.h) sits above the workspace rules, so it replaces the list here
// after every read and save of its file and installs the loader that fills a still-absent list.
//
// Thread-safety: all functions are thread-safe; index_snapshot returns a copy and never holds
// the index lock while the loader runs.

#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

namespace workspace_access {

using IndexPair = std::pair<std::filesystem::path, std::filesystem::path>;

// A copy of the list. While none was ever set, the installed loader runs once per call
// (outside the lock) and is expected to call replace_index; still none gives an empty list.
[[nodiscard]] std::vector<IndexPair> index_snapshot();

// Replaces the list (it is then present).
void replace_index(std::vector<IndexPair> pairs);

// The loader index_snapshot calls while the list is absent; an empty function removes it.
void set_index_loader(std::function<void()> loader);

// Replaces the index (tests only).
inline void set_index_for_testing(std::vector<IndexPair> pairs) { replace_index(std::move(pairs)); }

}  // namespace workspace_access
