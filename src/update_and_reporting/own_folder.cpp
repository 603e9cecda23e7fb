#include "update_and_reporting/internal/staged_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/atomic_file.h"
#include "base/io_error.h"
#include "base/private_files.h"

// The private folders and files of the update and report stores, in a file of their own: the
// crash child's program writes its reports with them and links nothing else of the stores.

namespace update_and_reporting {

base::Result<base::UniqueFd> open_own_folder(const std::filesystem::path& parent_dir, std::string_view name,
                                             CreateStage create) {
  // A failure shows in the open below.
  if (create == CreateStage::Yes) (void)base::create_dirs(parent_dir);
  base::UniqueFd parent(::open(parent_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return base::fail(base::IoError::last().text());
  const std::string n(name);
  if (create == CreateStage::Yes && ::mkdirat(parent.get(), n.c_str(), 0700) != 0 && errno != EEXIST)
    return base::fail(base::IoError::last().text());
  base::UniqueFd fd(::openat(parent.get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return base::fail(base::IoError::last().text());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail(base::IoError::last().text());
  if (st.st_uid != ::geteuid()) return base::fail("the " + n + " folder belongs to another user");
  // A folder that an older run or another program left open to others is narrowed.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return base::fail(base::IoError::last().text());
  return fd;
}

base::Status write_atomic_at(int dir_fd, std::string_view name, std::string_view bytes) {
  base::AtomicFileOptions options;
  options.mode = 0600;
  options.durability = base::Durability::Sync;
  auto written = base::write_file_atomically(dir_fd, name, bytes, options);
  if (!written) return base::fail(written.error().error.text());
  return {};
}

}  // namespace update_and_reporting
