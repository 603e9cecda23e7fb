#pragma once
// Test helper: whether a process has ended, waited for on its pidfd (a zombie counts as ended).

#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace test_support {

// Whether the process `pid` has ended or ends within `limit`; a pid that names nothing counts as ended.
inline bool ended_within(pid_t pid, std::chrono::milliseconds limit) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
  ::close(fd);
  return ready == 1;
}

}  // namespace test_support
