#pragma once
// What the working copy changes against the branch it started from (code_git_branch_diff), one
// listed file's full patch (code_git_branch_file_diff), and the same listing between two
// revisions for the turn checkpoints (tree_diff). Always read posture, never trusted.
//
// Thread-safety: blocking bodies for a blocking-pool thread; no state between calls.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "git/diff_record.h"
#include "git/status.h"
#include "workspace_access/access_state.h"

namespace git {

enum class WithPatches { No, Yes };

[[nodiscard]] base::Result<GitBranchDiff> branch_diff_inner(const workspace_access::ZorivuState& state,
                                                            std::string_view cwd);
[[nodiscard]] base::Result<std::string> branch_file_diff_inner(const workspace_access::ZorivuState& state,
                                                               std::string_view cwd, const std::string& target,
                                                               const std::string& path,
                                                               const std::optional<std::string>& old_path,
                                                               bool untracked);
// `dir` is already resolved; `path` (top-relative) limits the listing.
[[nodiscard]] base::Result<GitBranchDiff> tree_diff(const std::filesystem::path& dir, const std::string& from,
                                                    const std::string& to, const std::optional<std::string>& path,
                                                    WithPatches patches);

[[nodiscard]] std::vector<GitBranchDiffFile> parse_name_status_z(std::string_view text, bool cut);
[[nodiscard]] NumstatMap parse_numstat_z(std::string_view text, bool cut);

namespace internal {

// One record of a raw diff listing: its status letter and its path, the source path beside it
// for a rename or copy.
struct RawRecord {
  char status = 0;
  std::string_view path;
  std::optional<std::string_view> old_path;
};
// A "--raw --numstat -z" diff output taken apart (with "-p", also its patch text).
struct CombinedParts {
  std::vector<RawRecord> records;
  std::string name_status;                // what a "--name-status -z" run prints for the same diff
  std::string_view numstat;               // what a "--numstat -z" run prints
  std::optional<std::string_view> patch;  // what the same run without those two prints
};
// Nothing when the output does not read as those parts, holds a replaced byte before the patch
// text or was cut (`cut`) anywhere but in the patch text, which is then left out.
[[nodiscard]] std::optional<CombinedParts> split_combined_diff(std::string_view text, bool cut);

// One file's piece of a whole diff's patch text, the names and status of its record.
struct WholeDiffPiece {
  std::string_view path;
  std::optional<std::string_view> old_path;
  char status = 0;
  std::string_view text;
};
// The pieces of a whole diff's patch text when it shows one plain patch for each record, in the
// records' order and under their names (no quoted name, no type change, no unmerged path, no
// line git prints outside a file's patch, every byte valid UTF-8); nothing otherwise.
[[nodiscard]] std::optional<std::vector<WholeDiffPiece>> whole_diff_pieces(std::string_view patch,
                                                                           const std::vector<RawRecord>& records);
// What git prints for a batch's ":(top,literal)" pathspecs (`args` after "--"): the pieces whose
// paths are one of them or lie below one, in output order; nothing for any other pathspec, for a
// rename with one side reached, and when the batch could pair added and deleted files otherwise
// than the whole diff did (it reaches some of them, not all).
[[nodiscard]] std::optional<std::string> batch_output(const std::vector<WholeDiffPiece>& pieces,
                                                      const std::vector<std::string>& args);

}  // namespace internal

}  // namespace git
