#pragma once
// The working-tree status of code_git_status: branch, ahead/behind, and the staged, unstaged and
// untracked files with line counts; and the pieces other commands reuse (the file record, the
// rename reader, the untracked line counter, the unmerged-line reader).
//
// Thread-safety: blocking bodies for a blocking-pool thread; status runs its two numstat reads on
// threads of its own that it joins before it returns.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "workspace_access/access_state.h"

namespace git {

struct GitFile {
  std::string path;
  std::string status;
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  bool binary = false;
};

struct GitStatus {
  std::string branch;
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
  std::vector<GitFile> staged, unstaged, untracked;
};

struct NumstatCounts {
  std::uint32_t added = 0;
  std::uint32_t deleted = 0;
  bool binary = false;
};
using NumstatMap = std::unordered_map<std::string, NumstatCounts>;

[[nodiscard]] base::Result<GitStatus> status_inner(const workspace_access::ZorivuState& state, std::string_view cwd);
// Keys are git's paths with C quoting undone.
[[nodiscard]] NumstatMap numstat_map(const std::filesystem::path& dir, std::vector<std::string> args);
[[nodiscard]] std::optional<std::string> numstat_rename_target(std::string_view field);
// The path a numstat path field names: the new path of a rename, quoting undone.
[[nodiscard]] std::string numstat_path(std::string_view field);
void count_untracked_lines(const std::filesystem::path& dir, std::vector<GitFile>& untracked);
[[nodiscard]] std::optional<std::string> unmerged_path(std::string_view line);
// Parses porcelain v2 lines (no -z) into the status record, counts left at 0.
[[nodiscard]] GitStatus parse_status(std::string_view text);

}  // namespace git
