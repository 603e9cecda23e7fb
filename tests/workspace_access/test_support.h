#pragma once
// Shared pieces of the workspace-access tests: a capture of the diagnostic lines, and small
// file helpers.

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log_capture.h"
#include "support/files.h"

namespace zorivu::testing {

using LogCapture = base::LogCapture;

using test_support::read_file;
using test_support::write_file;

// Runs `body` in a child process as the unprivileged user "nobody" (root passes every permission
// check, so refusals need one) and returns the text it produced; nullopt when the child failed.
inline std::optional<std::string> run_as_nobody(const std::function<std::string()>& body) {
  int pipe_fd[2];
  if (::pipe(pipe_fd) != 0) return std::nullopt;
  pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(pipe_fd[0]);
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    std::string text = body();
    (void)!::write(pipe_fd[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fd[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(pipe_fd[0], buf, sizeof buf)) > 0;) got.append(buf, std::size_t(n));
  ::close(pipe_fd[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return got;
}

}  // namespace zorivu::testing
