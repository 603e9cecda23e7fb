/*
 * Runs fake login shells, written as small scripts, and checks which PATH the probe takes from
 * their output and how it ends them. FakeShell writes each script into a temporary folder, and
 * probe_shell_path starts it with a flag and a command and returns the path or nothing. The tests
 * on hanging and cancelled shells pass process ids out through a file, so they can check that
 * background children are gone as well. The last test covers which shell is chosen from SHELL and
 * the passwd entry.
 */
#include "processes/login_shell.h"

#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/scoped_env.h"
#include "support/wait_until.h"

#include "base/temp_home.h"
#include "base/unique_fd.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using processes::ShellMode;
using test_support::ScopedEnv;

constexpr processes::ProbeLimits kLimits{3s, 2s};

// Reaped by init or gone: either way it no longer runs.
bool no_longer_runs(pid_t pid) {
  // The file is gone once the process is reaped; opening it then fails and line stays empty.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // In this file the state letter follows the command name in parentheses, so ") Z" marks a
  // zombie: ended, but not yet collected by its parent.
  return line.empty() || line.find(") Z") != std::string::npos;
}

class FakeShell : public ::testing::Test {
 protected:
  // A shell script that gets the probe's two arguments as $1 and $2.
  std::string shell(const std::string& body) {
    // The counter gives each script its own name, so one test can hold several shells side by
    // side.
    fs::path p = dir_.path() / ("sh" + std::to_string(++count_));
    test_support::write_script(p, body);
    return p.string();
  }
  base::TempDir dir_;
  int count_ = 0;
};

TEST_F(FakeShell, TheLastNonEmptyLineIsThePath) {
  // The greeting comes before the path, and a line of two spaces after it; the latter counts as
  // empty and is passed over.
  auto sh = shell("echo 'Willkommen!'; echo; printf '%s\\n' '/opt/x/bin:/usr/bin'; echo '  '");
  EXPECT_EQ(processes::probe_shell_path(sh, ShellMode::Interactive, kLimits), "/opt/x/bin:/usr/bin");
}

TEST_F(FakeShell, RunsTheScriptItWasGivenWithTheRightFlag) {
  // The real script through a real shell: PATH as the child sees it.
  auto sh = shell("[ \"$1\" = -lc ] || exit 9; PATH=/probe/bin; exec /bin/sh -c \"$2\"");
  // LoginOnly passes -lc, so the script goes on, sets PATH and runs the probe's own command from
  // $2.
  EXPECT_EQ(processes::probe_shell_path(sh, ShellMode::LoginOnly, kLimits), "/probe/bin");
  // Interactive passes another flag, so the same script leaves with status 9 and the probe yields
  // nothing.
  EXPECT_EQ(processes::probe_shell_path(sh, ShellMode::Interactive, kLimits), std::nullopt);
  auto term = shell("[ \"$1\" = -ilc ] && [ \"$TERM\" = dumb ] && echo /term/ok");
  // The parent has a different TERM, so the script sees "dumb" only if the probe sets it for the
  // child.
  ScopedEnv t("TERM", "xterm");
  EXPECT_EQ(processes::probe_shell_path(term, ShellMode::Interactive, kLimits), "/term/ok");
}

TEST_F(FakeShell, UnusableAnswersGiveNothing) {
  // In turn: a good path with a failing exit status, a word that is no absolute path, a last line
  // that is a message, a NUL byte inside the path, and no output at all.
  for (const char* body : {"echo /usr/bin; exit 1", "echo bin", "echo /usr/bin; echo 'bash: no job control'",
                           "printf '/a\\0b\\n'", "true"}) {
    EXPECT_EQ(processes::probe_shell_path(shell(body), ShellMode::Interactive, kLimits), std::nullopt) << body;
  }
  EXPECT_EQ(processes::probe_shell_path((dir_.path() / "missing").string(), ShellMode::Interactive, kLimits),
            std::nullopt);
}

TEST_F(FakeShell, AHangingShellIsKilledWithItsWholeGroup) {
  fs::path pid_file = dir_.path() / "sleeper";
  // The shell leaves one sleep in the background, writes its id down and then becomes a second
  // sleep. Killing just the started process would end the second and leave the first running.
  auto sh = shell("sleep 1000 & echo $! > " + pid_file.string() + "; exec sleep 1000");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(processes::probe_shell_path(sh, ShellMode::Interactive, {1s, 1s}), std::nullopt);
  auto took = std::chrono::steady_clock::now() - started;
  // The probe must have waited out its first second, which shows that the shell was hanging and
  // had not simply failed.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 30s);  // catches a hang, not a speed
  pid_t sleeper = 0;
  std::ifstream(pid_file) >> sleeper;
  ASSERT_GT(sleeper, 0);
  // The kill and the collecting of an orphan by its new parent take a moment, so the check waits
  // instead of looking once.
  const bool gone = test_support::wait_until([&] { return no_longer_runs(sleeper); }, 2s);
  EXPECT_TRUE(gone) << "the background sleep of the shell's group survived";
}

TEST_F(FakeShell, ACancelEndsTheProbeLongBeforeItsLimits) {
  fs::path pid_file = dir_.path() / "sleeper";
  auto sh = shell("sleep 1000 & echo $! > " + pid_file.string() + "; exec sleep 1000");
  // Cancelled from the start; without the cancel the probe would wait out limits of an hour.
  base::UniqueFd cancel(::eventfd(1, EFD_CLOEXEC));
  // The descriptor starts with a count of 1 and is therefore readable at once, which is the cancel
  // signal.
  ASSERT_TRUE(cancel);
  for (ShellMode mode : {ShellMode::Interactive, ShellMode::LoginOnly})
    EXPECT_EQ(processes::probe_shell_path(sh, mode, {1h, 1h, cancel.get()}), std::nullopt);
  pid_t sleeper = 0;
  std::ifstream(pid_file) >> sleeper;
  // A cancel may come before the script has written the file, and then there is no child to look
  // for.
  if (sleeper <= 0) return;  // stopped before the shell got that far
  const bool gone = test_support::wait_until([&] { return no_longer_runs(sleeper); }, 2s);
  EXPECT_TRUE(gone) << "the background sleep of the shell's group survived the cancel";
}

TEST_F(FakeShell, OutputBeyondAPipeIsReadWhileTheShellRuns) {
  // 200,000 bytes are more than a Linux pipe holds by default (64 KiB). If the probe read only
  // after the shell's end, the shell would block on writing and run into the limit.
  auto sh = shell("head -c 200000 /dev/zero | tr '\\0' a; echo; echo /big/bin");
  EXPECT_EQ(processes::probe_shell_path(sh, ShellMode::Interactive, kLimits), "/big/bin");
}

TEST_F(FakeShell, APipeHeldOpenPastTheShellStillGivesWhatTheShellPrinted) {
  // Something that left the shell's group keeps the pipe: after the reader's wait, what the
  // shell printed before it exited counts, by the same last-line rule.
  fs::path pid_file = dir_.path() / "daemon";
  const std::pair<const char*, std::optional<std::string>> cases[] = {{"echo /held/bin", "/held/bin"},
                                                                      {"echo 'kein Pfad'", std::nullopt}};
  for (const auto& [print, expected] : cases) {
    // setsid puts the sleep into a session and group of its own, so killing the shell's group
    // misses it, and it keeps the inherited output open after the shell has exited.
    auto sh = shell(std::string(print) + "; setsid sleep 1000 & echo $! > " + pid_file.string());
    EXPECT_EQ(processes::probe_shell_path(sh, ShellMode::LoginOnly, kLimits), expected) << print;
    pid_t daemon = 0;
    std::ifstream(pid_file) >> daemon;
    // Must stop here when no id was read: kill() with 0 would signal the test's own process group.
    ASSERT_GT(daemon, 0);
    ::kill(daemon, SIGKILL);
  }
}

TEST(LoginShell, AnEmptyShellVariableUsesThePasswdShell) {
  // An empty variable is treated like an unset one, so the passwd entry decides.
  ScopedEnv shell_var("SHELL", "");
  passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // An entry with no shell or an empty one falls back to /bin/sh, as the expected value does here.
  EXPECT_EQ(processes::user_shell(), (pw->pw_shell && *pw->pw_shell) ? pw->pw_shell : "/bin/sh");
  ScopedEnv set("SHELL", "/bin/zsh-of-user");
  EXPECT_EQ(processes::user_shell(), "/bin/zsh-of-user");
}

}  // namespace
