/*
 * Opens the path once and makes the type, owner and mode checks on that descriptor, so the file
 * that was checked is the file that is read.
 */
#include "base/test_switch_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/io_error.h"
#include "base/unique_fd.h"

namespace base {

Result<std::string> read_test_switch_file(const char* file, std::size_t cap) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, which S_ISREG then refuses.
  UniqueFd fd(::open(file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(std::string(file) + ": " + IoError::last().text());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(IoError::last().text());
  if (!S_ISREG(st.st_mode)) return fail(std::string(file) + " is not a regular file");
  if (st.st_uid != ::geteuid()) return fail(std::string(file) + " belongs to another user");
  // 022 is the write bits of group and others: 0644 passes, 0664 fails.
  if ((st.st_mode & 022) != 0) return fail(std::string(file) + " is writable by others");
  auto body = read_file(fd.get(), cap);
  if (!body) {
    if (body.error().os_code == EFBIG) return fail(std::string(file) + " is too large");
    return fail(body.error().text());
  }
  return std::move(*body);
}

}  // namespace base
