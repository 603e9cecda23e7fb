/*
 * Opens, lists and removes entries below an admitting folder through folder descriptors instead of
 * whole paths. The openers split target and root into components, walk from the root to the
 * target's folder, and use the last component only as a name inside the folder they reached. The
 * functions returning fs_error texts build on the ones returning the I/O error.
 */
#include "workspace_access/confined_open.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "base/component_path.h"
#include "base/confined_walk.h"
#include "base/io_error.h"
#include "base/remove_tree.h"

namespace workspace_access {

namespace fs = std::filesystem;

namespace {

// The first `root_count` parts belong to the admitting folder. When that is all of them, the
// target is that folder itself.
struct Split {
  std::vector<base::Component> parts;
  std::size_t root_count = 0;
};

template <class T>
using IoResult = std::expected<T, base::IoError>;

IoResult<Split> split(const ResolvedPath& target) {
  Split s;
  s.parts = base::path_components(target.path.native());
  s.root_count = base::path_components(target.root.native()).size();
  // Only the lengths are compared: root /a/b counts 3 with its leading root part, target /a/b/c
  // counts 4 and passes. That the names agree is a precondition on `ResolvedPath`.
  if (s.parts.empty() || s.parts[0].kind != base::ComponentKind::Root || s.root_count == 0 ||
      s.root_count > s.parts.size())
    return std::unexpected(base::IoError::from_errno(EINVAL));
  for (std::size_t i = 1; i < s.parts.size(); ++i) {
    if (s.parts[i].kind != base::ComponentKind::Normal) return std::unexpected(base::IoError::from_errno(EINVAL));
  }
  return s;
}

// Walks from the admitting folder to the folder `parts[end - 1]`; a failed walk takes away the
// folders it made.
IoResult<base::WalkedFolders> walk_folders(const Split& s, std::size_t end, MissingFolders missing) {
  auto root = base::open_folder_no_links(s.parts, s.root_count);
  if (!root) return std::unexpected(root.error());
  std::vector<std::string> names;
  for (std::size_t i = s.root_count; i < end; ++i) names.emplace_back(s.parts[i].text);
  return base::open_walk(std::move(*root), names, missing, O_PATH, base::WalkCleanup::RemoveMade);
}

}  // namespace

std::expected<UniqueFd, base::IoError> open_confined_io(const ResolvedPath& target, int flags, mode_t mode,
                                                        MissingFolders missing) {
  auto s = split(target);
  if (!s) return std::unexpected(s.error());
  const bool is_root = s->parts.size() == s->root_count;
  // The last part is left out of the walk, because the caller's flags decide how it is opened. For
  // the root there is no last part, so "." reopens the walked folder with those flags; its O_PATH
  // descriptor cannot be read from.
  auto folder = walk_folders(*s, is_root ? s->root_count : s->parts.size() - 1, missing);
  if (!folder) return std::unexpected(folder.error());
  return base::open_beneath(folder->dir.get(), is_root ? "." : std::string(s->parts.back().text), flags, mode);
}

base::Result<UniqueFd> open_confined(const ResolvedPath& target, int flags, mode_t mode, MissingFolders missing) {
  auto fd = open_confined_io(target, flags, mode, missing);
  if (!fd) return base::fail(workspace_core::fs_error(fd.error()));
  return std::move(*fd);
}

std::expected<ConfinedParent, base::IoError> open_confined_parent_io(const ResolvedPath& target,
                                                                     MissingFolders missing) {
  auto s = split(target);
  if (!s) return std::unexpected(s.error());
  if (s->parts.size() == s->root_count) return std::unexpected(base::IoError::from_errno(EINVAL));
  auto folder = walk_folders(*s, s->parts.size() - 1, missing);
  if (!folder) return std::unexpected(folder.error());
  return ConfinedParent{std::move(folder->dir), std::string(s->parts.back().text), std::move(folder->made)};
}

base::Result<ConfinedParent> open_confined_parent(const ResolvedPath& target, MissingFolders missing) {
  auto s = split(target);
  // Caught here so that the admitting folder gets its own text instead of the one for EINVAL. A
  // failed split goes on and is reported by the call below.
  if (s && s->parts.size() == s->root_count) return base::fail(std::string(texts::kInvalidTarget));
  auto parent = open_confined_parent_io(target, missing);
  if (!parent) return base::fail(workspace_core::fs_error(parent.error()));
  return std::move(*parent);
}

base::Result<ConfinedParent> open_confined_parent(ResolvedWithFolder& target, MissingFolders missing) {
  auto s = split(target.resolved);
  // The admitting folder itself has no folder of its own to be written in.
  if (!target.folder || !s || s->parts.size() == s->root_count) return open_confined_parent(target.resolved, missing);
  // `made` stays empty because this road creates nothing, so `remove_made_folders` has nothing to
  // take away later.
  return ConfinedParent{std::move(target.folder), std::string(s->parts.back().text), {}};
}

std::expected<FolderNames, base::IoError> folder_names_at(int folder, const std::string& name) {
  FolderNames out;
  out.folder = UniqueFd(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!out.folder) return std::unexpected(base::IoError::last());
  // `closedir` closes the descriptor given to `fdopendir`, so it gets a duplicate and `out.folder`
  // stays open. Both share one read position, which is at the end after a full listing.
  int reading = ::dup(out.folder.get());
  DIR* dir = reading < 0 ? nullptr : ::fdopendir(reading);
  if (!dir) {
    const int err = errno;
    if (reading >= 0) ::close(reading);
    return std::unexpected(base::IoError::from_errno(err));
  }
  int err = 0;
  while (true) {
    // `readdir` returns null at the end and on failure alike; only an errno cleared before the
    // call tells them apart.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      err = errno;
      break;
    }
    std::string_view n = e->d_name;
    if (n != "." && n != "..") out.names.emplace_back(n);
  }
  ::closedir(dir);
  if (err != 0) return std::unexpected(base::IoError::from_errno(err));
  return out;
}

std::expected<void, base::IoError> remove_all_at(int folder, const std::string& name) {
  // Nothing there is a failure here (the callers remove what they found); below it, base's walk.
  struct stat st {};
  // A dangling link counts as present, since the link itself is examined and not its target.
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(base::IoError::last());
  return base::remove_tree_at(folder, name.c_str());
}

void remove_made_folders(const ConfinedParent& parent) { base::remove_made_folders(parent.folder.get(), parent.made); }

namespace internal {
void force_nofollow_walk_for_testing(bool on) { base::internal::force_nofollow_walk_for_testing(on); }
}  // namespace internal

}  // namespace workspace_access
