#pragma once
// Runs a piece of a test in a forked copy of the test process, for set-ups that cannot be undone
// in the process itself (a change of user, a seccomp filter).

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>

namespace test_support {

// Runs `body` in a forked copy of this process and returns the text it produced; nullopt when the
// copy failed or did not exit 0 (`body` may end it with another code where its set-up failed).
inline std::optional<std::string> run_forked(const std::function<std::string()>& body) {
  int pipe_fd[2];
  if (::pipe(pipe_fd) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(pipe_fd[0]);
    ::close(pipe_fd[1]);
    return std::nullopt;
  }
  if (child == 0) {
    ::close(pipe_fd[0]);
    const std::string text = body();
    (void)!::write(pipe_fd[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fd[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(pipe_fd[0], buf, sizeof buf)) > 0;) got.append(buf, std::size_t(n));
  ::close(pipe_fd[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return got;
}

}  // namespace test_support
