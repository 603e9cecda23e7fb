#include "base/io_error.h"
#include "base/read_prefix.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

int send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EPIPE;
    bytes.remove_prefix(std::size_t(n));
  }
  return 0;
}

std::expected<std::string, IoError> read_prefix(int fd, std::size_t max) {
  std::string text;
  struct stat st {};
  // A regular file's size is only a hint: it may grow or shrink while it is read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    text.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), max)));
  constexpr std::size_t kPiece = std::size_t{64} * 1024;
  while (text.size() < max) {
    const std::size_t at = text.size();
    const std::size_t want = std::min(max - at, kPiece);
    text.resize(at + want);
    ssize_t n = ::read(fd, text.data() + at, want);
    if (n < 0 && errno == EINTR) {
      text.resize(at);
      continue;
    }
    if (n < 0) return std::unexpected(IoError::last());
    text.resize(at + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return text;
}

std::expected<std::string, IoError> read_file(int fd, std::size_t cap) {
  // One byte past the cap is enough to know the file is larger.
  auto text = read_prefix(fd, cap == kNoReadCap ? cap : cap + 1);
  if (text && text->size() > cap) return std::unexpected(IoError::from_errno(EFBIG));
  return text;
}

std::expected<std::string, IoError> read_file(const std::filesystem::path& path, std::size_t cap) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(IoError::last());
  auto text = read_file(fd, cap);
  ::close(fd);
  return text;
}

}  // namespace base
