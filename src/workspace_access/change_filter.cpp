/*
 * Decides which file-system events under a watched root are worth reporting and which folders need
 * no watch. Both questions are answered from the path's components below the root, without
 * touching the disk: first the dependency and build folders, then the position below the deepest
 * ".git". Protected locations count only in reports_change, so a folder may be watched whose
 * events are then dropped.
 */
#include "workspace_access/internal/change_filter.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "base/component_path.h"

namespace workspace_access {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 8> kDependencyFolders = {
    ".next", ".venv", ".turbo", ".cache", ".gradle", "__pycache__", "node_modules", ".pytest_cache"};
constexpr std::array<std::string_view, 7> kRepositoryFiles = {
    "HEAD", "ORIG_HEAD", "MERGE_HEAD", "CHERRY_PICK_HEAD", "REVERT_HEAD", "REBASE_HEAD", "packed-refs"};

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// The components of `path` below `root`; nullopt when it is not inside.
std::optional<std::vector<std::string>> below(const fs::path& root, const fs::path& path) {
  auto rest = base::strip_component_prefix(path, root);
  if (!rest) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& c : base::path_components(rest->native())) out.emplace_back(c.text);
  return out;
}

// Ignored by the rules on folder components: `folders` are the components that are folders.
bool ignored_folders(const std::vector<std::string>& c, std::size_t folders) {
  for (std::size_t i = 0; i < folders; ++i) {
    if (one_of(c[i], kDependencyFolders)) return true;
    // "target" alone is a common folder name, so it is ignored only with "debug" or "release"
    // right below it: "target/debug/app" is dropped, "target/notes.txt" is not.
    if (i + 1 < folders && c[i] == "target" && (c[i + 1] == "debug" || c[i + 1] == "release")) return true;
  }
  return false;
}

// The last match wins, so in "a/.git/b/.git/HEAD" the rules apply to what follows the second
// ".git".
std::optional<std::size_t> deepest_git(const std::vector<std::string>& c, std::size_t upto) {
  std::optional<std::size_t> at;
  for (std::size_t i = 0; i < upto; ++i)
    if (c[i] == ".git") at = i;
  return at;
}

}  // namespace

bool reports_change(workspace_core::Scope scope, const fs::path& root, const fs::path& path,
                    const ProtectedLocations& protected_locations) {
  auto c = below(root, path);
  if (!c) return false;
  const std::size_t n = c->size();
  // The last component may be a file and isn't judged as a folder: an event on "node_modules"
  // itself passes, one on "node_modules/x" doesn't. The test on n keeps n - 1 from wrapping when
  // the path is the root.
  if (n > 0 && ignored_folders(*c, n - 1)) return false;
  if (auto git = deepest_git(*c, n)) {
    // j counts the components after ".git": "HEAD" gives 1 and is reported, "objects/ab/cd" gives
    // 3 and is dropped, "refs/heads/main" passes. With j at 0 the event is on ".git" itself, and r
    // must not be read.
    const std::size_t j = n - *git - 1;
    const auto r = c->begin() + static_cast<std::ptrdiff_t>(*git + 1);
    if (j > 0) {
      if (c->back().ends_with(".lock")) return false;
      if (j >= 2 && r[0] == "refs" && r[1] == "zorv") return false;
      bool head_file = j == 1 && one_of(r[0], kRepositoryFiles);
      if (!head_file && r[0] != "refs" && r[0] != "worktrees") return false;
    }
  }
  return scope == workspace_core::Scope::Code || !protected_locations.blocks_access(path);
}

bool skip_watch(const fs::path& root, const fs::path& folder) {
  auto c = below(root, folder);
  if (!c) return true;
  // The folder's entries have every component of the folder as a folder component.
  if (ignored_folders(*c, c->size())) return true;
  if (auto git = deepest_git(*c, c->size())) {
    const std::size_t j = c->size() - *git - 1;
    // ".git" itself has to be watched, since HEAD and packed-refs lie directly in it.
    if (j == 0) return false;
    const auto& r0 = (*c)[*git + 1];
    if (r0 == "worktrees") return false;
    if (r0 != "refs") return true;
    return j >= 2 && (*c)[*git + 2] == "zorv";
  }
  return false;
}

}  // namespace workspace_access
