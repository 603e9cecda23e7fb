#pragma once
// git runs that see their folder pinned. git turns the folder it starts in into absolute paths (its
// top level, its .git) and opens them by name as it goes, so a folder swapped for a link meanwhile
// would take it outside. A pinned run sees the repository's tree bound at a fixed mount point in
// this user's runtime folder (platform::process::FolderPin), which no rename outside reaches, and
// what git prints names the tree's real path again, never the mount point.
//
// The tree is the folder of the run's repository: the nearest folder at or above the working folder
// that holds ".git", found as git's own search would (it stops at another file system and at
// GIT_CEILING_DIRECTORIES), and above it as far as a relative "gitdir:" pointer leads (a
// submodule's); the working folder itself when it is in no repository. Paths that leave the tree
// with ".." lead into the runtime folder in a pinned run, so git's search never goes above the
// mount point.
//
// Which runs are pinned is the runner's choice (runner.cpp): every run in a folder it opened, but
// for `worktree` (git records and compares the work trees' absolute paths), runs whose environment
// names the repository or work tree, and trusted network runs of a repository with a remote named
// by a relative path. A tree that is not this user's is never pinned: git takes another user's
// repository only where safe.directory names it, by the path git sees.
//
// Thread-safety: safe from any thread; the one-time diagnostic and the refusal flag are atomic.

#include <filesystem>
#include <optional>
#include <string>

#include "base/unique_fd.h"
#include "platform/process/spawn.h"

namespace git {

struct PinnedFolder {
  base::UniqueFd tree;
  std::filesystem::path real_tree;    // the tree's real path, as the working folder's path gives it
  std::filesystem::path mount_point;  // canonical
  std::filesystem::path below;        // the working folder relative to the tree
};

// The pin of a run in `folder` (open, at the canonical path `cwd`) with the child's environment
// `env`; nothing where this user has no runtime or cache folder for the mount point, the tree is
// not this user's, or pins were refused here before.
[[nodiscard]] std::optional<PinnedFolder> plan_pin(int folder, const std::filesystem::path& cwd,
                                                   const platform::process::Environment& env);

// Sets `command` up for the pin: the folder pin, an index file and the absolute paths after "--"
// that lie below the tree named through the mount point, and the mount point's folder as the
// first of GIT_CEILING_DIRECTORIES, so git's search stops at the mount point.
void apply_pin(const PinnedFolder& pin, platform::process::SpawnOptions& command);

// `text` with the mount point's path put back to the tree's real path.
[[nodiscard]] std::string unpinned_text(const PinnedFolder& pin, std::string text);

// Notes a run that was to be pinned and was not: one "[git]" line the first time; a system that
// refused the namespace its rights (as opposed to refusing a namespace at all) is not asked again.
void note_unpinned(const platform::process::PinFailure& failure);

}  // namespace git
