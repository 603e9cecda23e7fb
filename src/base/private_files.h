// Folders and files that only this user may enter or read: the application's data and log
// folders and the state files in them. Other programs' permission bits are narrowed, never widened.
// Stateless; safe from any thread.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace base {

// Creates `dir` and each missing parent with mode 0700 (as the XDG base folders are made);
// folders that exist keep their modes. Errors are "Description (os error N)" texts.
[[nodiscard]] Status create_private_dirs(const std::filesystem::path& dir);

// Creates `dir` and each missing parent with `mode` before the umask, as `mkdir -p` does; fails
// with the text of EEXIST when `dir` exists but is no folder (links followed).
[[nodiscard]] Status create_dirs(const std::filesystem::path& dir, unsigned mode = 0777);

// create_private_dirs, then takes the group and other bits off `dir` itself when it has any.
// Only for a folder of the program's own (it narrows whatever it is given). A link at `dir` is
// followed: the user may keep the folder elsewhere.
[[nodiscard]] Status make_private_dir(const std::filesystem::path& dir);

// Takes the group and other bits off the file or folder open at `fd` when it has any and
// belongs to this user.
[[nodiscard]] Status narrow_to_owner(int fd);

}  // namespace base
