// openat2(2) for callers that confine a path beneath a folder: close-on-exec always, the mode
// only where the flags create, and the two answers that ask for a retry taken care of (EINTR, and
// EAGAIN, which a scoped lookup gives when a rename anywhere on the machine races its ".."). Pure
// syscall wrapper; safe from any thread.
#pragma once

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace base {

// The descriptor, or -1 with errno set (ENOSYS where the kernel has no openat2).
[[nodiscard]] inline int openat2(int dirfd, const char* path, int flags, mode_t mode, std::uint64_t resolve) {
  constexpr int kRaceRetries = 1000;
  open_how how{};
  how.flags = static_cast<__u64>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = resolve;
  long fd;
  int races = 0;
  do fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
  while (fd < 0 && (errno == EINTR || (errno == EAGAIN && ++races < kRaceRetries)));
  return static_cast<int>(fd);
}

}  // namespace base
