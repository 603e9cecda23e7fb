// Ending worktrees: removal of one (worktree, branch, entry, in that order), release of a
// conversation's worktrees that hold no work, the sweep of entries whose folder is gone, and
// the listing for the front end.
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "base/component_path.h"
#include "checkpoints/internal/worktree_shared.h"
#include "checkpoints/worktree.h"
#include "git/call_helpers.h"
#include "git/captured_run.h"
#include "git/runner.h"

namespace checkpoints {
namespace fs = std::filesystem;

namespace {

// Takes worktrees apart in step with the registry that records them. A single removal runs through
// remove_inner, and a conversation's release calls it for one entry after another, holding back
// those with work unless forced. The sweep starts from the other end and drops entries whose
// worktree has already gone from disk, while the listing only reads. In a removal the registry
// entry goes last, so a step that fails before it leaves the entry in place.
constexpr std::uint64_t kLongSecs = 300;

base::Result<git::GitRun> run(const fs::path& dir, std::vector<std::string> args, std::uint64_t secs) {
  return internal::git_run(dir, git::GitPosture::Admin, std::move(args), secs);
}

// The error_code overload keeps a missing or unreadable path from throwing; such a path simply
// counts as no folder.
bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

// May be called again after a failure part way: if the folder went the first time, the second call
// gets past the worktree step through the prune below.
base::Status remove_inner(const WorktreeEntry& entry, Force force, const fs::path& registry) {
  const fs::path repo = entry.repo_root;
  std::vector<std::string> args{"worktree", "remove"};
  if (force == Force::Yes) args.emplace_back("--force");
  args.push_back(entry.path);
  ASSIGN_OR_RETURN(git::GitRun removed, run(repo, std::move(args), kLongSecs));
  if (removed.code != 0) {
    struct stat st {};
    // A failed remove is an error only while the path can still be found. Otherwise git's own
    // record of the worktree is pruned, because git refuses to delete a branch it believes is
    // checked out there.
    if (::stat(entry.path.c_str(), &st) == 0) return base::fail(git::git_error_message(removed));
    ASSIGN_OR_RETURN(std::string pruned, git::git_checked_limited(repo, git::GitPosture::Admin, {"worktree", "prune"},
                                                                  git::kLocalSecs, git::kReadCap));
    (void)pruned;
  }
  ASSIGN_OR_RETURN(git::GitRun branch,
                   run(repo, {"branch", force == Force::Yes ? "-D" : "-d", entry.branch}, git::kLocalSecs));
  // Without force, git's refusal to delete an unmerged branch is accepted: the branch stays and
  // the entry is forgotten all the same. With force, a failure counts only if the branch still
  // exists, so one deleted earlier is no error.
  if (branch.code != 0 && force == Force::Yes && branch_exists(repo, entry.branch))
    return base::fail(git::git_error_message(branch));
  return forget_entry(registry, entry.id);
}

ReleaseOutcome release_conversation_inner(std::string_view conversation_id, Force force, const fs::path& registry) {
  // Matching entries are gathered before the loop that removes them, since remove_inner changes
  // the registry as it goes.
  std::vector<WorktreeEntry> mine;
  for (auto& e : load_locked(registry).worktrees) {
    if (e.owner.conversation_id == conversation_id) mine.push_back(std::move(e));
  }
  ReleaseOutcome out;
  for (const auto& e : mine) {
    // Status is asked only for an unforced release of a folder that exists; for a missing one
    // remove_inner clears what is left. A status error goes to failed, and the loop moves on to
    // the next entry.
    if (force == Force::No && is_folder(e.path)) {
      auto st = status_inner(e);
      if (!st) {
        out.failed.push_back({e.path, st.error()});
        continue;
      }
      // Either sign of work is enough: a clean worktree with 2 commits is kept, a clean one with 0
      // goes on to removal.
      if (st->dirty || st->commits > 0) {
        out.kept.push_back(*std::move(st));
        continue;
      }
    }
    if (auto done = remove_inner(e, force, registry); done)
      out.removed.push_back(e.path);
    else
      out.failed.push_back({e.path, done.error()});
  }
  return out;
}

std::uint64_t sweep_inner(const fs::path& registry) {
  const Registry r = load_locked(registry);
  std::vector<fs::path> repos;
  for (const auto& e : r.worktrees) {
    if (is_folder(e.repo_root)) repos.emplace_back(e.repo_root);
  }
  // Several entries often share a repository, so duplicates are dropped to prune each one once. A
  // prune that fails does not stop the sweep.
  base::sort_unique_by_components(repos);
  for (const auto& repo : repos) (void)run(repo, {"worktree", "prune"}, git::kLocalSecs);
  std::set<std::string> stale;
  for (const auto& e : r.worktrees) {
    // With the repository root itself missing, nothing is concluded about the worktree and its
    // entry stays.
    if (!is_folder(e.repo_root)) continue;
    struct stat st {};
    const fs::path dot_git = fs::path(e.path) / ".git";
    // A linked worktree has a regular file named .git, where a full repository has a directory.
    // lstat does not follow links, so a symlink in that place also makes the entry stale.
    if (::lstat(dot_git.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) stale.insert(e.id);
  }
  if (stale.empty()) return 0;
  return internal::drop_entries(registry, stale);
}

base::Result<std::vector<WorktreeEntry>> list_inner(const workspace_access::ZorivuState& state,
                                                    const std::optional<std::string>& repo_root,
                                                    const fs::path& registry) {
  // Unset means no repository was asked for, and each entry is then tested with repo_in_scope
  // instead.
  std::optional<fs::path> filter;
  if (repo_root) {
    ASSIGN_OR_RETURN(fs::path dir, git::scoped_dir(state, *repo_root));
    ASSIGN_OR_RETURN(filter, toplevel_of(dir));
  }
  std::vector<WorktreeEntry> out;
  for (auto& e : load_locked(registry).worktrees) {
    // Entries without a folder are left out of the answer but not dropped from the registry; that
    // is left to sweep_inner.
    if (!is_folder(e.path)) continue;
    const bool keep = filter ? base::components_equal(checkpoints::canonical(e.repo_root), *filter)
                             : repo_in_scope(state, e.repo_root);
    if (keep) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace checkpoints
