#include "processes/login_shell.h"

#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/trim.h"
#include "base/utf8.h"
#include "platform/process/spawn.h"

namespace processes {
namespace {

using platform::process::Stdio;

// Reads what the pipe holds; false once it has ended.
bool read_some(platform::process::Fd& fd, std::string& text) {
  char chunk[4096];
  ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) {
    fd.reset();
    return false;
  }
  text.append(chunk, std::size_t(n));
  return true;
}

// One wait on the child's pidfd, the pipe and the cancel descriptor, at most until `until`;
// false once cancelled.
bool wait_once(int pidfd, platform::process::Fd& out, std::string& text, std::chrono::steady_clock::time_point until,
               int cancel_fd) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
  pollfd p[3] = {{pidfd, POLLIN, 0}, {out ? out.get() : -1, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
  if (::poll(p, 3, int(std::max<long long>(0, left))) <= 0) return true;
  if (p[2].revents) return false;
  if (p[1].revents) (void)read_some(out, text);
  return true;
}

}  // namespace

std::string user_shell() {
  if (const char* shell = std::getenv("SHELL"); shell && *shell && base::is_valid_utf8(shell)) return shell;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? std::size_t(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_shell &&
      *found->pw_shell)
    return found->pw_shell;
  return "/bin/sh";
}

std::optional<std::string> probe_shell_path(const std::string& shell, ShellMode mode, ProbeLimits limits) {
  const bool interactive = mode == ShellMode::Interactive;
  platform::process::SpawnOptions options;
  options.program = shell;
  options.args = {interactive ? "-ilc" : "-lc", "printf '%s\\n' \"$PATH\""};
  // The user's own shell: its environment stays as it is.
  options.env = platform::process::Environment::inherit();
  if (interactive) options.env.set("TERM", "dumb");
  options.stdin_mode = Stdio::null();
  options.stdout_mode = Stdio::pipe();
  options.stderr_mode = Stdio::null();
  auto child = platform::process::spawn(std::move(options));
  if (!child) return std::nullopt;
  auto out_fd = child->take_stdout();
  if (!out_fd) return std::nullopt;

  // Read here, never by a thread of its own. A daemon started by the rc files may keep the pipe
  // open after the shell has exited: then what was read within the output limit is the answer.
  std::string text;
  const int pidfd = child->pidfd();
  const auto deadline = std::chrono::steady_clock::now() + limits.shell;
  for (;;) {
    auto exited = child->poll_exit();
    if (!exited) return std::nullopt;
    if (*exited) {
      (void)child->reap();
      if ((*exited)->code != 0) return std::nullopt;
      break;
    }
    // The whole group, so nothing the rc files started outlives the probe.
    if (std::chrono::steady_clock::now() >= deadline || !wait_once(pidfd, out_fd, text, deadline, limits.cancel_fd)) {
      child->kill_and_reap();
      return std::nullopt;
    }
  }
  const auto reader_deadline = std::chrono::steady_clock::now() + limits.output;
  while (out_fd && std::chrono::steady_clock::now() < reader_deadline)
    if (!wait_once(-1, out_fd, text, reader_deadline, limits.cancel_fd)) return std::nullopt;
  return last_path_line(text);
}

std::optional<std::string> last_path_line(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto line = base::trim_ascii_space(*it);
    if (line.empty()) continue;
    if (line.front() != '/' || line.find('\0') != std::string_view::npos) return std::nullopt;
    return std::string(line);
  }
  return std::nullopt;
}

}  // namespace processes
