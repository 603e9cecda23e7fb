#pragma once
// Maps a workspace's folder list onto the memory scope of the git repository its first folder
// lies in, so the main checkout, its linked worktrees and their subfolders share one memory.
// Reads git's files directly and never runs git; changes nothing on disk.
//
// Thread-safety: pure functions of the file system, safe from any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace assistant_memory {

// The folder list of the memory scope: the list unchanged, or the single entry "git:" followed by
// the canonical common git folder of the repository. Never fails.
[[nodiscard]] std::vector<std::filesystem::path> memory_scope_folders(const std::vector<std::filesystem::path>& folders,
                                                                      bool git_scope);

// `git_dir` when it belongs to `work_dir` (its ".git" folder, or one whose config names the folder
// as its work tree), otherwise nothing.
[[nodiscard]] std::optional<std::filesystem::path> own_git_dir(const std::filesystem::path& work_dir,
                                                               const std::filesystem::path& git_dir);

// A small UTF-8 file read through one descriptor; missing when it cannot be read, is not UTF-8,
// or holds 4,097 bytes or more.
[[nodiscard]] std::optional<std::string> read_small(const std::filesystem::path& path);

// The path with links and relative parts resolved, or the path as given when that fails.
[[nodiscard]] std::filesystem::path canonical(const std::filesystem::path& path);

}  // namespace assistant_memory
