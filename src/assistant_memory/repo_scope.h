#pragma once
// The folders a memory scope records: the workspace's own, or its git repository's.
//
// Thread-safety: stateless.

#include <filesystem>
#include <vector>

namespace zorivu_memory {
// Stand-in until the repository mapping lands: the folders as given.
inline std::vector<std::filesystem::path> memory_scope_folders(const std::vector<std::filesystem::path>& folders,
                                                               bool /*git_scope*/) {
  return folders;
}
}  // namespace zorivu_memory
