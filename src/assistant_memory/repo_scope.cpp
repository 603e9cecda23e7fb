#include "assistant_memory/repo_scope.h"

namespace zorivu_memory {

// Stand-in: no repository is ever found yet.
std::vector<std::filesystem::path> memory_scope_folders(const std::vector<std::filesystem::path>& folders, bool) {
  return folders;
}

std::optional<std::filesystem::path> own_git_dir(const std::filesystem::path&, const std::filesystem::path&) {
  return std::nullopt;
}

std::optional<std::string> read_small(const std::filesystem::path&) { return std::nullopt; }

std::filesystem::path canonical(const std::filesystem::path& path) { return path; }

}  // namespace zorivu_memory
