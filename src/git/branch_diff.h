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

[[nodiscard]] base::Result<GitBranchDiff> branch_diff_inner(const zorivu::ZorivuState& state, std::string_view cwd);
[[nodiscard]] base::Result<std::string> branch_file_diff_inner(const zorivu::ZorivuState& state, std::string_view cwd,
                                                               const std::string& target, const std::string& path,
                                                               const std::optional<std::string>& old_path,
                                                               bool untracked);
// `dir` is already resolved; `path` (top-relative) limits the listing.
[[nodiscard]] base::Result<GitBranchDiff> tree_diff(const std::filesystem::path& dir, const std::string& from,
                                                    const std::string& to, const std::optional<std::string>& path,
                                                    WithPatches patches);

[[nodiscard]] std::vector<GitBranchDiffFile> parse_name_status_z(std::string_view text, bool cut);
[[nodiscard]] NumstatMap parse_numstat_z(std::string_view text, bool cut);

namespace internal {

// One file's piece of a whole diff run's output, and the path git printed it under.
struct WholeDiffPiece {
  std::string_view path;
  std::string_view text;
};
// The pieces of one diff over the whole tree, when the output shows nothing but one plain patch
// for each tracked entry of the listing (no rename, no quoted name, no line git prints outside
// a file's patch, every byte valid UTF-8); nothing otherwise.
[[nodiscard]] std::optional<std::vector<WholeDiffPiece>> whole_diff_pieces(
    std::string_view text, const std::vector<const GitBranchDiffFile*>& tracked);
// The counts numstat prints for the file of one plain piece: its hunks' added and deleted lines,
// or binary for the "Binary files" line; nothing when the piece shows neither (a mode change
// alone, an empty file) or holds a submodule's lines.
[[nodiscard]] std::optional<NumstatCounts> piece_counts(std::string_view piece);
// The tracked entries of a plain whole-tree diff output as name-status lists them: "A" for a
// new file, "D" for a deleted one, "M" for any other; nothing when the output is not plain.
[[nodiscard]] std::optional<std::vector<GitBranchDiffFile>> whole_diff_listing(std::string_view text);
// What git prints for a batch's ":(top,literal)" pathspecs (`args` after "--"): the pieces whose
// path is one of them or lies below one, in output order; nothing for any other pathspec.
[[nodiscard]] std::optional<std::string> batch_output(const std::vector<WholeDiffPiece>& pieces,
                                                      const std::vector<std::string>& args);

}  // namespace internal

}  // namespace git
