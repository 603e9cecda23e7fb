// The captured runner with real children: caps and markers, time limits that end the whole
// group, tails of error output, missing programs, output held open by a leftover process.
#include "git/captured_run.h"

#include <signal.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/temp_home.h"
#include "support/files.h"

namespace {

using Clock = std::chrono::steady_clock;
// Comes on top of the cap: with a cap of 100, cut output is 100 bytes followed by this text.
constexpr std::string_view kMarker = "\n[… weitere Ausgabe gekürzt …]";

platform::process::SpawnOptions sh(std::string script) {
  platform::process::SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script)};
  o.env = platform::process::Environment::inherit();
  return o;
}

// The defaults are 30 seconds, 256 KiB per stream and no input; "Git" is the label that error
// texts carry.
base::Result<git::GitRun> run(std::string script, std::uint64_t secs = 30, std::size_t cap = 262'144,
                              std::optional<std::string> input = std::nullopt) {
  return git::run_captured_limited(sh(std::move(script)), secs, "Git", cap, std::move(input));
}

// A live member of the group; zombies waiting for their new parent do not count.
bool group_alive(pid_t pgid) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = test_support::read_file(e.path() / "stat");
    // The command name stands in parentheses and may itself hold spaces or a ")", so parsing
    // starts after the last one: "42 (a) b) S 1 40" gives state S, parent 1, group 40.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, group = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &group) != 3) continue;
    if (group == pgid && state != 'Z') return true;
  }
  return false;
}

pid_t read_pid(const std::filesystem::path& p) { return static_cast<pid_t>(std::stol(test_support::read_file(p))); }

// 37,856 of the 300,000 bytes are dropped, yet the code is 0: the runner has to go on reading past
// the cap, or tr would block on a full pipe or fail on a closed one.
TEST(CapturedRun, StdoutAboveTheCapKeepsTheCapAndMarksTheCut) {
  auto r = run("head -c 300000 /dev/zero | tr '\\0' a");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_text, std::string(262'144, 'a') + std::string(kMarker));
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->code, 0);
}

TEST(CapturedRun, ExactlyTheCapIsNotCutAndOneByteMoreIs) {
  for (auto [n, cut] : {std::pair{100, false}, std::pair{101, true}}) {
    auto r = run("head -c " + std::to_string(n) + " /dev/zero | tr '\\0' b", 30, 100);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->truncated, cut) << n;
    EXPECT_EQ(r->stdout_text, std::string(100, 'b') + (cut ? std::string(kMarker) : std::string())) << n;
  }
}

// The output is the bytes 61 C3 A9 and the cap keeps 61 C3. The lone C3 turns into U+FFFD, three
// bytes long, so the text may be longer than the cap even before the marker.
TEST(CapturedRun, ACapInsideACharacterShowsAReplacementCharacter) {
  auto r = run("printf 'a\\303\\251'", 30, 2);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_text, "a\xEF\xBF\xBD" + std::string(kMarker));
  EXPECT_TRUE(r->truncated);
}

// The truncated flag speaks for standard output only; a cut in the error text shows by its marker
// alone.
TEST(CapturedRun, StderrHasItsOwnCapAndDoesNotSetTruncated) {
  auto r = run("head -c 300000 /dev/zero | tr '\\0' e >&2; echo out");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stderr_text, std::string(262'144, 'e') + std::string(kMarker));
  EXPECT_EQ(r->stdout_text, "out\n");
  EXPECT_FALSE(r->truncated);
}

TEST(CapturedRun, TheTimeLimitEndsTheWholeGroup) {
  base::TempDir home;
  const auto pid_file = home.path() / "pid";
  const auto start = Clock::now();
  // $$ is the shell's pid, used below as the group id, which holds because the shell leads its own
  // group. The background sleep stays in that group, as a non-interactive shell has no job
  // control.
  auto r = run("echo $$ > '" + pid_file.string() + "'; sleep 30 & sleep 30", 1);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Der Git-Befehl hat das Zeitlimit überschritten.");
  // Well before the leftover sleep ends, and before the two-second escalation a group that
  // ignored the first signal would need.
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  EXPECT_FALSE(group_alive(read_pid(pid_file)));
}

TEST(CapturedRun, AGroupThatIgnoresTheFirstSignalIsKilledTwoSecondsLater) {
  base::TempDir home;
  const auto pid_file = home.path() / "pid";
  const auto start = Clock::now();
  // An ignored signal stays ignored across exec, so both sleeps survive TERM as well as the shell.
  // One second of limit and two of grace make about three, and the lower bound leaves 100 ms of
  // slack.
  auto r = run("echo $$ > '" + pid_file.string() + "'; trap '' TERM; sleep 30 & sleep 30", 1);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Der Git-Befehl hat das Zeitlimit überschritten.");
  EXPECT_GE(took, std::chrono::milliseconds(2900));  // git gets its chance to remove index.lock
  EXPECT_LT(took, std::chrono::seconds(15));         // and not the leftover's thirty seconds
  EXPECT_FALSE(group_alive(read_pid(pid_file)));
}

// The last 400 characters are exactly the run of "ö", 800 bytes; a tail of 400 bytes would hold
// only 200 of them. The closing spaces and newline are missing from the expected text, so trimming
// must come before counting.
TEST(CapturedRun, ATimedOutRunQuotesTheLast400CharactersOfItsErrorOutput) {
  // 1,000 two-byte characters: the tail counts characters, not bytes.
  auto r =
      run("i=0; while [ $i -lt 600 ]; do printf 'ä'; i=$((i+1)); done >&2;"
          " i=0; while [ $i -lt 400 ]; do printf 'ö'; i=$((i+1)); done >&2; printf '  \\n' >&2; sleep 30",
          1);
  ASSERT_FALSE(r);
  std::string tail;
  for (int i = 0; i < 400; ++i) tail += "ö";
  EXPECT_EQ(r.error(), "Der Git-Befehl hat das Zeitlimit überschritten. Letzte Ausgabe: " + tail);
}

TEST(CapturedRun, AMissingProgramIsNamedWithTheLabel) {
  platform::process::SpawnOptions o;
  o.program = "/nonexistent/git";
  o.env = platform::process::Environment::inherit();
  auto r = git::run_captured_limited(std::move(o), 5, "Git", 100, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Git ist nicht installiert oder nicht im PATH gefunden.");
}

TEST(CapturedRun, OutputHeldOpenByALeftoverProcessIsWaitedForABoundedMoment) {
  base::TempDir home;
  const auto pid_file = home.path() / "pid";
  const auto start = Clock::now();
  // The shell exits at once, but the sleep has inherited its standard output, so end of file would
  // not come for twenty seconds.
  auto r = run("echo $$ > '" + pid_file.string() + "'; sleep 20 & echo hi");
  // The leftover group is killed before the first assertion, because a failing ASSERT returns from
  // the test and would leave the sleep running.
  const auto took = Clock::now() - start;
  ::kill(-read_pid(pid_file), SIGKILL);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_text, "hi\n");
  EXPECT_EQ(r->code, 0);
  // The two seconds' grace, far short of the leftover's twenty: a loaded machine may add some.
  EXPECT_LT(took, std::chrono::seconds(10));
}

// A death by signal still counts as a completed run: the result holds a value and only its code is
// empty, whereas an ordinary nonzero exit keeps its number.
TEST(CapturedRun, AChildEndedByASignalHasNoCode) {
  auto r = run("kill -9 $$");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->code.has_value());
  auto exited = run("exit 3");
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->code, 3);
}

TEST(CapturedRun, InputReachesTheChildAndAnUnreadInputDoesNotDelayTheRun) {
  // cat ends only at end of file, so the runner must close the child's input once it is written.
  auto r = run("cat", 30, 1000, std::string("line one\nline two\n"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_text, "line one\nline two\n");
  const auto start = Clock::now();
  // 1 MiB does not fit into a pipe's buffer, so the write cannot complete against a child that
  // never reads; the run has to end with the child all the same.
  auto unread = run("exit 0", 30, 1000, std::string(1 << 20, 'x'));
  ASSERT_TRUE(unread) << unread.error();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

TEST(CapturedRunClassified, EachFailureKeepsItsKindBesideTheRunnersText) {
  using Kind = git::RunFailure::Kind;
  base::TempDir home;
  const auto plain = home.path() / "not-executable";
  // Written without the execute bit, so the start fails with EACCES although the file exists,
  // unlike the ENOENT case.
  test_support::write_file(plain, "#!/bin/sh\n");
  struct Case {
    std::string program;
    std::vector<std::string> args;
    Kind kind;
    std::string text;
    // Empty for the time limit, where the program did start and no system call failed.
    std::optional<int> os_code;
  };
  const std::vector<Case> cases = {
      {"/nonexistent/gh", {}, Kind::NotStarted, "gh ist nicht installiert oder nicht im PATH gefunden.", ENOENT},
      {plain.string(),
       {},
       Kind::NotStarted,
       "gh konnte nicht gestartet werden: Permission denied (os error 13)",
       EACCES},
      {"/bin/sh",
       {"-c", "echo last words >&2; sleep 30"},
       Kind::TimeLimit,
       "Der gh-Befehl hat das Zeitlimit überschritten. Letzte Ausgabe: last words",
       std::nullopt},
  };
  for (const auto& c : cases) {
    platform::process::SpawnOptions o;
    o.program = c.program;
    o.args = c.args;
    o.env = platform::process::Environment::inherit();
    // The one-second limit is there for the sleeping case; the other two fail before any program
    // runs.
    auto r = git::run_captured_classified(std::move(o), 1, "gh", 100, std::nullopt);
    ASSERT_FALSE(r) << c.program;
    EXPECT_EQ(r.error().kind, c.kind) << c.program;
    EXPECT_EQ(r.error().text, c.text) << c.program;
    // A failure without a system error is compared as an empty code, so the inner error is not
    // read when absent.
    EXPECT_EQ(r.error().error ? r.error().error->os_code : std::nullopt, c.os_code) << c.program;
  }
}

// Exit code 4 is still a success for both runners. Their caps differ, 100 bytes and 256 KiB, but
// the output is short enough for neither to cut it.
TEST(CapturedRunClassified, ASuccessfulRunIsTheSameAsTheTextRunners) {
  auto classified = git::run_captured_classified(sh("printf out; printf err >&2; exit 4"), 30, "gh", 100, std::nullopt);
  ASSERT_TRUE(classified);
  auto plain = run("printf out; printf err >&2; exit 4");
  ASSERT_TRUE(plain);
  EXPECT_EQ(classified->stdout_text, "out");
  EXPECT_EQ(classified->stderr_text, "err");
  EXPECT_EQ(classified->code, 4);
  EXPECT_EQ(plain->stdout_text, classified->stdout_text);
  EXPECT_EQ(plain->stderr_text, classified->stderr_text);
  EXPECT_EQ(plain->code, classified->code);
}

}  // namespace
