/*
 * Reads a regular file whole into a string and enforces a size cap both before and during the
 * read. The two overloads that open a file differ in how they name it and treat a final link; both
 * pass their descriptor to the third, which checks type and size on it and then reads. Failures
 * come back as one of three kinds, with the OS error filled in only for Io.
 */
#include "base/capped_read.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace base {

std::expected<std::string, CappedReadError> read_capped_regular(const std::filesystem::path& path, std::size_t cap,
                                                                FinalLink final_link) {
  const int no_follow = final_link == FinalLink::Refuse ? O_NOFOLLOW : 0;
  // Without O_NONBLOCK, opening a FIFO that has no writer would block here, before the type check
  // could refuse it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | no_follow));
  if (!fd) return std::unexpected(CappedReadError{CappedReadError::Kind::Io, IoError::last()});
  return read_capped_regular(std::move(fd), cap);
}

std::expected<std::string, CappedReadError> read_capped_regular(int dir_fd, const std::string& name, std::size_t cap) {
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) return std::unexpected(CappedReadError{CappedReadError::Kind::Io, IoError::last()});
  return read_capped_regular(std::move(fd), cap);
}

std::expected<std::string, CappedReadError> read_capped_regular(UniqueFd fd, std::size_t cap) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(CappedReadError{CappedReadError::Kind::Io, IoError::last()});
  if (!S_ISREG(st.st_mode)) return std::unexpected(CappedReadError{CappedReadError::Kind::NotRegular, {}});
  if (static_cast<std::uint64_t>(st.st_size) > cap)
    return std::unexpected(CappedReadError{CappedReadError::Kind::TooLarge, {}});
  auto bytes = read_file(fd.get(), cap);
  if (bytes) return *std::move(bytes);
  // An EFBIG from the read becomes the same kind as the size check above, so callers get one
  // answer whether the file was too large at fstat or grew afterwards.
  if (bytes.error().os_code == EFBIG) return std::unexpected(CappedReadError{CappedReadError::Kind::TooLarge, {}});
  return std::unexpected(CappedReadError{CappedReadError::Kind::Io, std::move(bytes.error())});
}

}  // namespace base
