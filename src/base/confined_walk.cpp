/*
 * Opens files and folders without following symbolic links, mostly one name at a time relative to
 * a descriptor already held. open_step tries openat2 and falls back to openat with O_NOFOLLOW; the
 * other functions build on it or follow the same pattern. open_walk holds the deepest folder
 * reached and records the ones it created, and remove_made_folders can take those away again from
 * the inside out. A process-wide atomic flag forces the fallback for tests.
 */
#include "base/confined_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/openat2.h"

namespace base {

namespace {

// A test seam that tests set and restore; it only narrows how paths are opened.
std::atomic<bool> g_force_walk{false};

constexpr std::uint64_t kResolveFlags = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

// Returns a bare errno so that open_walk can test for ENOENT before it is wrapped in an IoError.
// `name` has to be a single component: on the fallback `resolve` is not used, and O_NOFOLLOW
// covers only the last component.
std::expected<UniqueFd, int> open_step(int dirfd, const std::string& name, int flags, mode_t mode,
                                       std::uint64_t resolve) {
  if (!g_force_walk.load(std::memory_order_relaxed)) {
    long fd = base::openat2(dirfd, name.c_str(), flags | O_CLOEXEC, mode, resolve);
    if (fd >= 0) return UniqueFd(int(fd));
    // ENOSYS means the kernel lacks openat2, and EPERM can come from a system call filter that
    // blocks it; both lead to the fallback. Other errors are the answer for this name.
    if (errno != ENOSYS && errno != EPERM) return std::unexpected(errno);
  }
  int fd;
  do fd = ::openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // With O_DIRECTORY a final link answers ENOTDIR; openat2 calls it ELOOP, and so do we.
    struct stat st {};
    if (errno == ENOTDIR && (flags & O_DIRECTORY) && ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
      return std::unexpected(ELOOP);
    return std::unexpected(errno);
  }
  return UniqueFd(fd);
}

}  // namespace

std::expected<UniqueFd, IoError> open_beneath(int dirfd, const std::string& name, int flags, mode_t mode) {
  auto fd = open_step(dirfd, name, flags, mode, kResolveFlags);
  if (!fd) return std::unexpected(IoError::from_errno(fd.error()));
  return std::move(*fd);
}

std::expected<UniqueFd, IoError> open_folder_no_links(const std::vector<Component>& parts, std::size_t count) {
  if (!g_force_walk.load(std::memory_order_relaxed)) {
    std::filesystem::path root = components_to_path(parts, count);
    // One call covers the whole path, since the kernel applies RESOLVE_NO_SYMLINKS to every
    // component. RESOLVE_BENEATH is left out because it rejects absolute paths.
    long fd = base::openat2(AT_FDCWD, root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0,
                            RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    if (fd >= 0) return UniqueFd(int(fd));
    if (errno != ENOSYS && errno != EPERM) return std::unexpected(IoError::last());
  }
  int top = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return std::unexpected(IoError::last());
  UniqueFd dir(top);
  // Starts at 1 because parts[0] is the root, already open as `dir`. `count` must not exceed
  // parts.size(), as the parts are indexed directly.
  for (std::size_t i = 1; i < count; ++i) {
    auto next = open_step(dir.get(), std::string(parts[i].text), O_PATH | O_DIRECTORY, 0, 0);
    if (!next) return std::unexpected(IoError::from_errno(next.error()));
    dir = std::move(*next);
  }
  return dir;
}

void remove_made_folders(int dir, const std::vector<std::string>& made) {
  // A duplicate, so the caller's descriptor stays open while `current` climbs. `dir` must be the
  // folder that the last entry of `made` names: for "a", "b" it is b, which is removed through its
  // parent before the climb to a.
  UniqueFd current(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  for (auto name = made.rbegin(); name != made.rend() && current; ++name) {
    struct stat own {
    }, named{};
    if (::fstat(current.get(), &own) != 0) return;
    UniqueFd up(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!up || ::fstatat(up.get(), name->c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return;
    // A folder renamed or replaced meanwhile stays.
    if (named.st_dev != own.st_dev || named.st_ino != own.st_ino) return;
    // AT_REMOVEDIR fails on a folder that is not empty; the climb then stops, since the folders
    // above still contain it.
    if (::unlinkat(up.get(), name->c_str(), AT_REMOVEDIR) != 0) return;
    current = std::move(up);
  }
}

std::expected<WalkedFolders, IoError> open_walk(UniqueFd start, const std::vector<std::string>& names,
                                                MissingFolders missing, int dir_flags, WalkCleanup cleanup,
                                                mode_t made_mode) {
  WalkedFolders w{std::move(start), {}};
  const int flags = dir_flags | O_DIRECTORY;
  for (const auto& name : names) {
    auto next = open_step(w.dir.get(), name, flags, 0, kResolveFlags);
    bool created = false;
    int err = 0;
    if (!next && next.error() == ENOENT && missing == MissingFolders::Create) {
      created = ::mkdirat(w.dir.get(), name.c_str(), made_mode) == 0;
      // EEXIST means another process or thread made the folder after the first open failed. It is
      // then opened like any existing one, and `created` stays false so that cleanup leaves it
      // alone.
      if (!created && errno != EEXIST) err = errno;
      if (err == 0) next = open_step(w.dir.get(), name, flags, 0, kResolveFlags);
    }
    if (err == 0 && !next) err = next.error();
    if (err != 0) {
      if (cleanup == WalkCleanup::RemoveMade) {
        // The one just made and not entered goes with the others.
        if (created) (void)::unlinkat(w.dir.get(), name.c_str(), AT_REMOVEDIR);
        // Runs after the removal above, because the folder at w.dir can go only once it is empty.
        remove_made_folders(w.dir.get(), w.made);
      }
      return std::unexpected(IoError::from_errno(err));
    }
    w.dir = std::move(*next);
    if (created) {
      w.made.push_back(name);
    } else {
      // An existing folder breaks the chain. remove_made_folders climbs one level per name, so
      // `made` must stay an unbroken run that ends at `dir`.
      w.made.clear();
    }
  }
  return w;
}

namespace internal {
void force_nofollow_walk_for_testing(bool on) { g_force_walk.store(on); }
}  // namespace internal

}  // namespace base
