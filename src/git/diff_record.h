#pragma once
// One comparison of two states of a repository as the coding workspace shows it: the changed
// files (at most 200, by path) with counts and, within fixed budgets, their patches, and the
// totals of the files left out. Filled by the branch diff and the tree diff; the turn
// checkpoints carry the same record, and its JSON form: every key present in declared order,
// absent values as null, the one writer for every answer that carries a diff record.
//
// Thread-safety: plain values; pure functions.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace git {

struct GitBranchDiffFile {
  std::string path;
  std::optional<std::string> old_path;
  std::string status;
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  bool binary = false;
  std::optional<std::string> patch;
  bool too_large = false;
};

struct GitDiffOverflow {
  std::uint32_t files = 0;
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
};

struct GitBranchDiff {
  std::optional<std::string> base_ref;
  std::string target;
  bool base_unknown = false;
  std::vector<GitBranchDiffFile> files;
  GitDiffOverflow overflow;
  bool listing_truncated = false;
};

inline constexpr std::size_t kListedFiles = 200;

// Adds without passing 4,294,967,295.
[[nodiscard]] constexpr std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  return a > UINT32_MAX - b ? UINT32_MAX : a + b;
}

// Sorts by path bytes (stable) and moves entries past the first 200 into the overflow totals;
// returns the moved entries.
std::vector<GitBranchDiffFile> sort_and_split(std::vector<GitBranchDiffFile>& entries);
[[nodiscard]] GitDiffOverflow overflow_of(const std::vector<GitBranchDiffFile>& rest);

[[nodiscard]] nlohmann::ordered_json diff_record_json(const GitBranchDiff& diff);

}  // namespace git
