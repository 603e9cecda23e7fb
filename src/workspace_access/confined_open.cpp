#include "workspace_access/confined_open.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string_view>
#include <vector>

#include "base/openat2.h"
#include "base/component_path.h"
#include "base/io_error.h"

namespace zorivu {

namespace fs = std::filesystem;

namespace {

// A test seam that tests set and restore; it only narrows how paths are opened.
std::atomic<bool> g_force_walk{false};

constexpr std::uint64_t kResolveFlags = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

using FdResult = std::expected<UniqueFd, int>;

// One step below `dirfd` (a single name, or "." for the folder itself), never through a link.
FdResult open_step(int dirfd, const std::string& name, int flags, mode_t mode, std::uint64_t resolve) {
  if (!g_force_walk.load(std::memory_order_relaxed)) {
    long fd = base::openat2(dirfd, name.c_str(), flags, mode, resolve);
    if (fd >= 0) return UniqueFd(int(fd));
    if (errno != ENOSYS && errno != EPERM) return std::unexpected(errno);
  }
  int fd;
  do fd = ::openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

// The admitting folder, opened from "/" without following links: it is a prefix of the
// canonical target, so a link there was swapped in as well.
FdResult open_root(const std::vector<base::Component>& parts, std::size_t count) {
  if (!g_force_walk.load(std::memory_order_relaxed)) {
    fs::path root = base::components_to_path(parts, count);
    long fd =
        base::openat2(AT_FDCWD, root.c_str(), O_PATH | O_DIRECTORY, 0, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    if (fd >= 0) return UniqueFd(int(fd));
    if (errno != ENOSYS && errno != EPERM) return std::unexpected(errno);
  }
  int top = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return std::unexpected(errno);
  UniqueFd dir(top);
  for (std::size_t i = 1; i < count; ++i) {
    auto next = open_step(dir.get(), std::string(parts[i].text), O_PATH | O_DIRECTORY, 0, 0);
    if (!next) return next;
    dir = std::move(*next);
  }
  return dir;
}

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
  if (s.parts.empty() || s.parts[0].kind != base::ComponentKind::Root || s.root_count == 0 ||
      s.root_count > s.parts.size())
    return std::unexpected(base::IoError::from_errno(EINVAL));
  for (std::size_t i = 1; i < s.parts.size(); ++i) {
    if (s.parts[i].kind != base::ComponentKind::Normal) return std::unexpected(base::IoError::from_errno(EINVAL));
  }
  return s;
}

// Goes up from `dir`, removing on the way each folder of `names` (outermost first; the last is
// `dir` itself) while it is empty. A folder goes only while its name in the parent still names
// it, so one renamed or replaced meanwhile stays.
void remove_upward(int dir, const std::vector<std::string>& names) {
  UniqueFd current(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  for (auto name = names.rbegin(); name != names.rend() && current; ++name) {
    struct stat own {
    }, named{};
    if (::fstat(current.get(), &own) != 0) return;
    UniqueFd up(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!up || ::fstatat(up.get(), name->c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (named.st_dev != own.st_dev || named.st_ino != own.st_ino) return;
    if (::unlinkat(up.get(), name->c_str(), AT_REMOVEDIR) != 0) return;
    current = std::move(up);
  }
}

struct Walked {
  UniqueFd dir;
  std::vector<std::string> made;  // the folders created at the end of the chain, outermost first
};

// Walks from the admitting folder to the folder `parts[end - 1]`.
IoResult<Walked> walk_folders(const Split& s, std::size_t end, MissingFolders missing) {
  auto root = open_root(s.parts, s.root_count);
  if (!root) return std::unexpected(base::IoError::from_errno(root.error()));
  Walked w{std::move(*root), {}};
  for (std::size_t i = s.root_count; i < end; ++i) {
    std::string name(s.parts[i].text);
    auto next = open_step(w.dir.get(), name, O_PATH | O_DIRECTORY, 0, kResolveFlags);
    bool created = false;
    int err = 0;
    if (!next && next.error() == ENOENT && missing == MissingFolders::Create) {
      created = ::mkdirat(w.dir.get(), name.c_str(), 0777) == 0;
      if (!created && errno != EEXIST) err = errno;
      if (err == 0) next = open_step(w.dir.get(), name, O_PATH | O_DIRECTORY, 0, kResolveFlags);
    }
    if (err == 0 && !next) err = next.error();
    if (err != 0) {
      // The one just made and not entered goes with the others.
      if (created) (void)::unlinkat(w.dir.get(), name.c_str(), AT_REMOVEDIR);
      remove_upward(w.dir.get(), w.made);
      return std::unexpected(base::IoError::from_errno(err));
    }
    w.dir = std::move(*next);
    if (created) {
      w.made.push_back(std::move(name));
    } else {
      w.made.clear();
    }
  }
  return w;
}

}  // namespace

std::expected<UniqueFd, base::IoError> open_confined_io(const ResolvedPath& target, int flags, mode_t mode,
                                                        MissingFolders missing) {
  auto s = split(target);
  if (!s) return std::unexpected(s.error());
  const bool is_root = s->parts.size() == s->root_count;
  auto folder = walk_folders(*s, is_root ? s->root_count : s->parts.size() - 1, missing);
  if (!folder) return std::unexpected(folder.error());
  auto fd = open_step(folder->dir.get(), is_root ? "." : std::string(s->parts.back().text), flags, mode, kResolveFlags);
  if (!fd) return std::unexpected(base::IoError::from_errno(fd.error()));
  return std::move(*fd);
}

base::Result<UniqueFd> open_confined(const ResolvedPath& target, int flags, mode_t mode, MissingFolders missing) {
  auto fd = open_confined_io(target, flags, mode, missing);
  if (!fd) return base::fail(fs_error(fd.error()));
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
  if (s && s->parts.size() == s->root_count) return base::fail(std::string(texts::kInvalidTarget));
  auto parent = open_confined_parent_io(target, missing);
  if (!parent) return base::fail(fs_error(parent.error()));
  return std::move(*parent);
}

std::expected<FolderNames, base::IoError> folder_names_at(int folder, const std::string& name) {
  FolderNames out;
  out.folder = UniqueFd(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!out.folder) return std::unexpected(base::IoError::last());
  int reading = ::dup(out.folder.get());
  DIR* dir = reading < 0 ? nullptr : ::fdopendir(reading);
  if (!dir) {
    const int err = errno;
    if (reading >= 0) ::close(reading);
    return std::unexpected(base::IoError::from_errno(err));
  }
  int err = 0;
  while (true) {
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
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(base::IoError::last());
  if (S_ISDIR(st.st_mode)) {
    // The names first: removing while reading may make the folder skip entries.
    auto inside = folder_names_at(folder, name);
    if (!inside) return std::unexpected(inside.error());
    for (const auto& n : inside->names) {
      if (auto removed = remove_all_at(inside->folder.get(), n); !removed) return removed;
    }
  }
  if (::unlinkat(folder, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0)
    return std::unexpected(base::IoError::last());
  return {};
}

void remove_made_folders(const ConfinedParent& parent) { remove_upward(parent.folder.get(), parent.made); }

namespace internal {
void force_nofollow_walk_for_testing(bool on) { g_force_walk.store(on); }
}  // namespace internal

}  // namespace zorivu
