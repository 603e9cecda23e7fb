#pragma once
// Opening a resolved path so that it cannot escape the folder that admitted it: the walk starts
// at that folder and follows no symbolic link (openat2 with RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS|
// RESOLVE_NO_MAGICLINKS, or an O_NOFOLLOW walk where openat2 is unavailable). A resolved path is
// canonical, so a link found on the way was swapped in after resolution: the open fails instead
// of following it outside.
//
// Thread-safety: stateless; safe from any thread.

#include <sys/types.h>

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "base/confined_walk.h"
#include "base/io_error.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "workspace_access/path_resolution.h"

namespace workspace_access {

using UniqueFd = base::UniqueFd;

using MissingFolders = base::MissingFolders;

// Opens the target with open(2) `flags` (and `mode` when creating). Failures are fs_error texts.
[[nodiscard]] base::Result<UniqueFd> open_confined(const ResolvedPath& target, int flags, mode_t mode,
                                                   MissingFolders missing);
// The same, failing with the I/O error itself, for callers that report its plain text.
[[nodiscard]] std::expected<UniqueFd, base::IoError> open_confined_io(const ResolvedPath& target, int flags,
                                                                      mode_t mode, MissingFolders missing);

struct ConfinedParent {
  UniqueFd folder;   // an O_PATH descriptor of the target's folder
  std::string name;  // the target's name in it
  // The folders at the end of the chain, up to and including `folder`, that this walk created,
  // outermost first.
  std::vector<std::string> made;
};
// The target's folder, creating missing folders (mode 0777 before the mask) when asked. A walk
// that fails takes away the folders it created.
[[nodiscard]] base::Result<ConfinedParent> open_confined_parent(const ResolvedPath& target, MissingFolders missing);
// The same, taking over the folder the resolver opened on its way where it has one: that folder
// was reached with no link anywhere, which is what this walk would check again.
[[nodiscard]] base::Result<ConfinedParent> open_confined_parent(ResolvedWithFolder& target, MissingFolders missing);
// The same, failing with the I/O error itself (EINVAL for the admitting folder itself), for
// callers that tell a link on the way (ELOOP, EXDEV) from other failures.
[[nodiscard]] std::expected<ConfinedParent, base::IoError> open_confined_parent_io(const ResolvedPath& target,
                                                                                   MissingFolders missing);
// Takes away the folders the walk created, innermost first, each only while it is empty and
// still stands under its name; for a caller whose work in them failed.
void remove_made_folders(const ConfinedParent& parent);

// The names in the folder `name` of `folder` ("." for `folder` itself), opened without following
// a link, in the order the folder yields them; the folder stays open for calls relative to it.
struct FolderNames {
  UniqueFd folder;
  std::vector<std::string> names;
};
[[nodiscard]] std::expected<FolderNames, base::IoError> folder_names_at(int folder, const std::string& name);

// Removes `name` in `folder` with everything below it, never following a link: a link is
// removed as itself, also one swapped in for a folder meanwhile (what it points at stays). Nothing
// at `name` is a failure.
[[nodiscard]] std::expected<void, base::IoError> remove_all_at(int folder, const std::string& name);

namespace internal {
// Forces the O_NOFOLLOW walk, as on kernels without openat2 (tests only).
void force_nofollow_walk_for_testing(bool on);
}  // namespace internal

}  // namespace workspace_access
