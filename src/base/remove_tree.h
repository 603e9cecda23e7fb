// Removing a folder tree beneath a folder descriptor, never through a link: each folder is opened
// relative to its parent's descriptor with O_NOFOLLOW, so a link swapped in while the removal runs
// is removed itself and what it points at stays. Safe from any thread (no shared state; it changes
// no working folder).
#pragma once

#include <expected>
#include <filesystem>

#include "base/io_error.h"

namespace base {

// Folders deeper than this below the top are refused with ENAMETOOLONG (each level holds one
// descriptor open while its content goes).
inline constexpr int kRemoveTreeMaxDepth = 256;

// Removes the entry `name` in the folder `dir_fd` (AT_FDCWD for the working folder) and, when it
// is a folder, everything below it; a link or file there is removed itself. Nothing at `name`
// (ENOENT), or an entry that goes meanwhile, is no failure. Stops at the first entry that cannot
// be removed and reports its error; what was removed before stays removed.
[[nodiscard]] std::expected<void, IoError> remove_tree_at(int dir_fd, const char* name);

// The same for a path: its parent folder is opened as named (links on the way there followed, as
// when it was made) and all below it is removed beneath that descriptor. A missing parent is no
// failure either.
[[nodiscard]] std::expected<void, IoError> remove_tree(const std::filesystem::path& path);

}  // namespace base
