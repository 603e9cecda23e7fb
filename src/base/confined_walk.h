#pragma once
// The walk down a folder tree that follows no symbolic link: each step opens one name relative to
// the folder before it (openat2 with RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS|RESOLVE_NO_MAGICLINKS, or
// openat with O_NOFOLLOW where openat2 is unavailable), so a link swapped in anywhere on the way
// fails the walk (ELOOP) instead of leading it out. Callers that walk below a trusted folder (the
// workspace's granted roots, the document sessions) all go through it.
//
// Thread-safety: stateless (but for the test seam); safe from any thread.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "base/component_path.h"
#include "base/io_error.h"
#include "base/unique_fd.h"

namespace base {

enum class MissingFolders { Refuse, Create };
// Whether a failed walk takes away the folders it created.
enum class WalkCleanup { Keep, RemoveMade };

// One name below `dirfd` ("." for the folder itself) with open(2) `flags`, never through a link.
[[nodiscard]] std::expected<UniqueFd, IoError> open_beneath(int dirfd, const std::string& name, int flags, mode_t mode);

// The folder of the first `count` components of an absolute path, opened O_PATH from "/" with no
// link followed anywhere on the way.
[[nodiscard]] std::expected<UniqueFd, IoError> open_folder_no_links(const std::vector<Component>& parts,
                                                                    std::size_t count);

struct WalkedFolders {
  UniqueFd dir;
  // The folders at the end of the chain, up to and including `dir`, that this walk created,
  // outermost first.
  std::vector<std::string> made;
};

// From `start` down through `names` (plain names), each opened as a folder with `dir_flags`
// (O_PATH, or O_RDONLY|O_NONBLOCK for a folder to be listed; O_DIRECTORY is added); with
// MissingFolders::Create a missing one is made with `made_mode` under the umask.
[[nodiscard]] std::expected<WalkedFolders, IoError> open_walk(UniqueFd start, const std::vector<std::string>& names,
                                                              MissingFolders missing, int dir_flags,
                                                              WalkCleanup cleanup, mode_t made_mode = 0777);

// Takes away the folders a walk made, innermost first, each only while it is empty and still
// stands under its name.
void remove_made_folders(int dir, const std::vector<std::string>& made);

namespace internal {
// Forces the O_NOFOLLOW walk, as on kernels without openat2 (tests only).
void force_nofollow_walk_for_testing(bool on);
}  // namespace internal

}  // namespace base
