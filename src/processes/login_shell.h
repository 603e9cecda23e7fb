#pragma once
// The user's login shell and what its start-up files make of PATH: start-up merges that into this
// process's PATH, and the server-program lookup searches its folders. The probe runs the shell as
// a child of its own process group, reading its output on the calling thread; on a deadline the
// whole group is killed.
//
// Thread-safety: stateless; safe from any thread (the probe blocks its caller up to its limits).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace processes {

// The user's shell: SHELL when set, valid UTF-8 and not empty, else the passwd entry's
// shell, else "/bin/sh".
[[nodiscard]] std::string user_shell();

enum class ShellMode {
  Interactive,  // "-ilc", with TERM=dumb so rc files print no control sequences
  LoginOnly,    // "-lc"
};

struct ProbeLimits {
  std::chrono::milliseconds shell;   // for the shell to exit
  std::chrono::milliseconds output;  // after a successful exit, for the output to end
  // When this descriptor becomes readable the probe stops at once (the shell's group killed,
  // nothing returned): the program is leaving before the shell answered. -1 for none.
  int cancel_fd = -1;
};

// Runs `shell` in `mode` with the script printf '%s\n' "$PATH" and gives last_path_line of what
// it printed. Nothing when it cannot start, exits non-zero, outlives `limits.shell` or is
// cancelled; a pipe still held open `limits.output` after the exit counts with what was read by
// then.
[[nodiscard]] std::optional<std::string> probe_shell_path(const std::string& shell, ShellMode mode, ProbeLimits limits);

// The last non-empty line (line feeds end lines, a trailing carriage return and surrounding
// white space are dropped) when it starts with "/" and holds no NUL; else nothing.
[[nodiscard]] std::optional<std::string> last_path_line(std::string_view text);

}  // namespace processes
