#pragma once
// Patches inside a diff listing within fixed budgets: untracked files get a patch built from
// their content (smallest first, 1 MiB each, 5 MiB in all), tracked files theirs from a few
// batched diff runs cut into per-file pieces (5 MiB of text in all, a cut run rerun without its
// largest files at most twice), and a final pass drops the longest patches until the whole
// listing fits 5 MiB. Also the line counts of untracked files left out of the listing.
//
// Thread-safety: no state; blocking calls for a blocking-pool thread; the entries belong to the
// caller.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "git/captured_run.h"
#include "git/diff_record.h"

namespace git {

inline constexpr std::size_t kPatchBudget = 5'242'880;

// `top` is the top-level folder of the work tree: entry paths are relative to it.
void count_overflow_untracked(const std::filesystem::path& top, std::vector<GitBranchDiffFile>& overflow);
void attach_untracked_patches(const std::filesystem::path& top, std::vector<GitBranchDiffFile>& entries);
[[nodiscard]] base::Status attach_tracked_patches(const std::filesystem::path& dir,
                                                  const std::vector<std::string>& revs,
                                                  std::vector<GitBranchDiffFile>& entries);
void enforce_patch_budget(std::vector<GitBranchDiffFile>& entries);

// The patch of an untracked file's content (binary test, lines, "No newline" note).
struct UntrackedPatch {
  std::string patch;
  std::uint32_t additions = 0;
  bool binary = false;
};
[[nodiscard]] UntrackedPatch untracked_patch(std::string_view path, std::string_view bytes);
[[nodiscard]] std::string untracked_header(std::string_view path);

namespace internal {

// One batched diff run: the arguments and the output cap; the hardened runner in production.
using PatchRun = std::function<base::Result<GitRun>(std::vector<std::string> args, std::size_t cap)>;
[[nodiscard]] base::Status attach_tracked_patches_with(const PatchRun& run, const std::vector<std::string>& revs,
                                                       std::vector<GitBranchDiffFile>& entries);
// Batches of entry indexes under the 5000-byte command-line rule.
[[nodiscard]] std::vector<std::vector<std::size_t>> tracked_batches(const std::vector<std::string>& fixed,
                                                                    const std::vector<GitBranchDiffFile>& entries,
                                                                    const std::vector<std::size_t>& tracked);
// The pieces of a diff output, each starting at a "diff --git " line; the last dropped when cut.
[[nodiscard]] std::vector<std::string_view> cut_pieces(std::string_view text, bool cut);
// For each expected header the index of the piece it receives, if any.
[[nodiscard]] std::vector<std::optional<std::size_t>> hand_out(const std::vector<std::string_view>& pieces,
                                                               const std::vector<std::string>& expected);
// Positions (into `changed`) dropped before a rerun, given the reruns so far.
[[nodiscard]] std::vector<std::size_t> rerun_drops(const std::vector<std::uint32_t>& changed, int reruns);

}  // namespace internal
}  // namespace git
