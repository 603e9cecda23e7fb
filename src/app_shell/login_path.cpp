/*
 * Puts the login shell's PATH entries ahead of the process's own; a failed or cancelled probe
 * changes nothing and still counts as success.
 */
#include "app_shell/internal/login_path.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "base/io_error.h"
#include "base/utf8.h"
#include "processes/login_shell.h"

namespace app_shell {
namespace {

using namespace std::chrono_literals;
using processes::ShellMode;

// The views point into `s`, which must outlive them. "/a::/b:" yields "/a" and "/b".
std::vector<std::string_view> pieces(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    auto end = s.find(':', start);
    if (end == std::string_view::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool cancelled(int cancel_fd) {
  if (cancel_fd < 0) return false;
  pollfd p{cancel_fd, POLLIN, 0};
  // The zero timeout makes this a check, not a wait; a poll error counts as not cancelled.
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace

// Probed entries win the front: "/x:/a" merged with "/a:/b:/b" gives "/x:/a:/b".
std::string merge(std::string_view probed, std::string_view current) {
  std::vector<std::string_view> merged = pieces(probed);
  for (auto piece : pieces(current)) {
    if (std::find(merged.begin(), merged.end(), piece) == merged.end()) merged.push_back(piece);
  }
  std::string joined;
  for (std::size_t i = 0; i < merged.size(); ++i) {
    if (i) joined += ':';
    joined += merged[i];
  }
  return joined;
}

base::Status import_login_path(int cancel_fd) {
  const std::string shell = processes::user_shell();
  // The first child waits for this: short limits, the login-only form as the fallback.
  auto probed = processes::probe_shell_path(shell, ShellMode::Interactive, {3s, 2s, cancel_fd});
  // A cancelled first probe also comes back empty; the check avoids starting a second shell then.
  if (!probed && !cancelled(cancel_fd))
    probed = processes::probe_shell_path(shell, ShellMode::LoginOnly, {2s, 2s, cancel_fd});
  if (!probed) return {};
  const char* raw = std::getenv("PATH");
  // An unset or non-UTF-8 PATH counts as empty, leaving the probed entries alone.
  std::string current = raw && base::is_valid_utf8(raw) ? raw : "";
  std::string merged = merge(*probed, current);
  if (merged == current) return {};
  if (::setenv("PATH", merged.c_str(), 1) != 0) {
    return base::fail("cannot set the environment variable PATH to \"" + merged +
                      "\": " + base::IoError::last().text());
  }
  return {};
}

}  // namespace app_shell
