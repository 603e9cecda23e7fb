// I/O errors as values: an OS error number or a program-made kind with a message, and the
// "Description (os error N)" text the front end sees. Values only; safe from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace base {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

struct IoError {
  std::optional<int> os_code;  // set for errors that came from the OS
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;  // used only when os_code is empty

  [[nodiscard]] static IoError from_errno(int e);
  [[nodiscard]] static IoError last();  // from the calling thread's errno
  [[nodiscard]] static IoError custom(IoErrorKind kind, std::string message);

  [[nodiscard]] std::string text() const;
};

// The C library's description of `errnum` followed by " (os error N)".
[[nodiscard]] std::string os_error_text(int errnum);

// Writes all of `bytes` to `fd`, retrying after interruptions and short writes; 0, or the
// errno of the write that failed.
[[nodiscard]] int write_all(int fd, std::string_view bytes);
// The same for a socket, sent with MSG_NOSIGNAL: a peer that has gone gives EPIPE, never the
// signal that would end the program.
[[nodiscard]] int send_all(int fd, std::string_view bytes);

inline constexpr std::size_t kNoReadCap = std::numeric_limits<std::size_t>::max();

// All that `fd` holds from its offset on, retrying after interruptions; more than `cap` bytes
// fail with EFBIG before more than `cap` + 1 are read.
[[nodiscard]] std::expected<std::string, IoError> read_file(int fd, std::size_t cap = kNoReadCap);
// The same for a path, opened for reading as given (a final link is followed).
[[nodiscard]] std::expected<std::string, IoError> read_file(const std::filesystem::path& path,
                                                            std::size_t cap = kNoReadCap);

}  // namespace base
