/*
 * Makes missing folders and strips group and other access. The creators share one helper that
 * climbs to the nearest existing ancestor, then works back down. The private variant next opens
 * the folder, so check and change act on one descriptor.
 */
#include "base/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/io_error.h"
#include "base/unique_fd.h"

namespace base {

Status narrow_to_owner(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_error_text(errno));
  if ((st.st_mode & 077) == 0 || st.st_uid != ::geteuid()) return {};
  // Keeps the owner, setuid, setgid and sticky bits: 0755 becomes 0700, 02750 becomes 02700.
  if (::fchmod(fd, st.st_mode & 07700) != 0) return fail(os_error_text(errno));
  return {};
}

namespace {
Status create_missing_dirs(const std::filesystem::path& dir, mode_t mode) {
  std::vector<std::filesystem::path> missing;
  for (auto p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    // The root is its own parent, so without this the loop would never end.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST also covers a folder made meanwhile, or "a/b/" following "a/b".
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) return fail(os_error_text(errno));
  }
  return {};
}
}  // namespace

Status create_private_dirs(const std::filesystem::path& dir) { return create_missing_dirs(dir, 0700); }

Status create_dirs(const std::filesystem::path& dir, unsigned mode) {
  TRY(create_missing_dirs(dir, static_cast<mode_t>(mode)));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail(os_error_text(EEXIST));
  return {};
}

Status make_private_dir(const std::filesystem::path& dir) {
  TRY(create_private_dirs(dir));
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(os_error_text(errno));
  return narrow_to_owner(fd.get());
}

}  // namespace base
