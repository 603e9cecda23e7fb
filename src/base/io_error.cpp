#include "base/io_error.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <fmt/format.h>

namespace base {
namespace {

IoErrorKind kind_of(int e) {
  switch (e) {
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case ENOENT: return IoErrorKind::NotFound;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EAGAIN: return IoErrorKind::WouldBlock;  // EWOULDBLOCK is the same number here
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    default: return IoErrorKind::Other;
  }
}

}  // namespace

IoError IoError::from_errno(int e) { return IoError{e, kind_of(e), {}}; }

IoError IoError::last() { return from_errno(errno); }

IoError IoError::custom(IoErrorKind kind, std::string message) {
  return IoError{std::nullopt, kind, std::move(message)};
}

std::string IoError::text() const { return os_code ? os_error_text(*os_code) : message; }

std::string os_error_text(int errnum) {
  // The GNU strerror_r returns a pointer that is either into `buf` or to a static string;
  // unlike strerror it never shares a buffer between threads.
  char buf[256];
  const char* description = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", description, errnum);
}

int write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += std::size_t(n);
  }
  return 0;
}

}  // namespace base
