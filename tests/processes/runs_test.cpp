// Command runs below the IPC layer: capture boundaries, the environment rules, argument
// lanes, grace periods, and the background time limit on an injected clock with real children.
#include <signal.h>

#include <cerrno>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/temp_home.h"
#include "processes/code_process.h"
#include "support/live_group.h"
#include "support/fake_backend.h"
#include "support/scoped_env.h"
#include "support/wait_until.h"
#include "terminals/command_runs.h"

namespace {

using test_support::group_gone;

TEST(DrainedOutput, PlainBoundaryIsHeadPlusTail) {
  // 8,192 + 12,288 = 20,480 bytes fit exactly; one more is cut by one byte.
  for (std::size_t n : {std::size_t{20'480}, std::size_t{20'481}}) {
    processes::CapturedBytes out(terminals::kPlainHead, terminals::kPlainTail, nullptr);
    std::string data;
    // A repeating alphabet instead of one letter, so text that is shifted or joined at the wrong
    // byte does not compare equal.
    for (std::size_t i = 0; i < n; ++i) data.push_back(static_cast<char>('a' + i % 26));
    // In uneven chunks, as pipes deliver them.
    for (std::size_t at = 0; at < n; at += 3001) out.push_bytes(std::string_view(data).substr(at, 3001));
    // 3001 does not divide the head size: the third chunk covers bytes 6002 to 9002 and has to be
    // split at 8192 between head and tail.
    auto snap = processes::assemble_snapshot(out);
    if (n == 20'480) {
      EXPECT_FALSE(snap.truncated);
      EXPECT_EQ(snap.text, data);
    } else {
      EXPECT_TRUE(snap.truncated);
      // With n = 20,481 the tail starts at 20,481 - 12,288 = 8193, so exactly byte 8192 is left
      // out.
      EXPECT_EQ(snap.text, data.substr(0, 8192) + "\n[… 1 Bytes gekürzt …]\n" + data.substr(n - 12'288));
    }
  }
}

TEST(DrainedOutput, CharacterCutAtTheBoundaryIsReplaced) {
  processes::CapturedBytes out(4, 4, nullptr);
  // 3 + 2 + 8 + 2 + 3 = 18 bytes, of which 4 + 4 are kept and 10 are cut. The literal is in pieces
  // because a hex escape takes every hex digit that follows, so "\xA4" directly before "12345678"
  // would be read as one escape.
  out.push_bytes(
      "abc\xC3\xA4"
      "12345678\xC3\xA4"
      "xyz");  // ä split at the head's end, ä split in the tail
  auto snap = processes::assemble_snapshot(out);
  EXPECT_TRUE(snap.truncated);
  // The head keeps the first byte of one ä and the tail the second byte of the other. Each lone
  // byte becomes U+FFFD, so the text stays valid UTF-8.
  EXPECT_EQ(snap.text, "abc\xEF\xBF\xBD\n[… 10 Bytes gekürzt …]\n\xEF\xBF\xBDxyz");
  // Gives the same text as assemble_snapshot but empties the buffers, while the total number of
  // bytes seen stays readable.
  auto released = processes::snapshot_and_release(out);
  EXPECT_EQ(released.text, snap.text);
  EXPECT_TRUE(out.head.empty());
  EXPECT_EQ(out.total, 18u);
}

TEST(SensitiveEnv, NameRule) {
  struct Case {
    const char* name;
    // Case does not matter. A prefix or suffix counts together with its underscore, so "OP_" and
    // "_KEY" match on their own but "OP", "KEY" and "MONKEY" do not. "TOKENIZERS_PARALLELISM" goes
    // too, because it contains "TOKEN".
    bool removed;
  } cases[] = {{"github_token", true},
               {"gh_host", true},
               {"op_session", true},
               {"aws_profile", true},
               {"GPG_KEY", true},
               {"TOKENIZERS_PARALLELISM", true},
               {"OP_", true},
               {"_KEY", true},
               {"AWS_SECRET_ACCESS_KEY", true},
               {"OPENAI_API_KEY", true},
               {"Gh_x", true},
               {"MY_PASSWD", true},
               {"db_credentials", true},
               {"KEY", false},
               {"OP", false},
               {"MONKEY", false},
               {"SSH_AUTH_SOCK", false},
               {"PATH", false},
               {"HOME", false}};
  for (const auto& c : cases) EXPECT_EQ(processes::is_sensitive_env_name(c.name), c.removed) << c.name;
}

TEST(SensitiveEnv, OnlyInheritedNamesAreLookedAt) {
  platform::process::SpawnOptions c;
  {
    // Stays set while the environment is inherited and filtered, so there is a matching name to
    // remove.
    test_support::ScopedEnv token("AMBREL_TEST_TOKEN", "secret");
    c.env = platform::process::Environment::inherit();
    c.env.set("HOME", "/h");
    processes::remove_sensitive_env(c);
    // This name would match the rule as well; it stays because it is added after the removal.
    // Swapping the two steps would risk dropping a value the caller needs.
    c.env.set("EXPLICIT_TOKEN", "needed");  // set afterwards on purpose
    processes::remove_startup_file_env(c, "/z");
  }
  EXPECT_EQ(c.env.get("AMBREL_TEST_TOKEN"), std::nullopt);
  EXPECT_EQ(c.env.get("EXPLICIT_TOKEN"), "needed");
  // The startup-file step sets ZDOTDIR to the folder it was given, so zsh looks for its files
  // there.
  EXPECT_EQ(c.env.get("ZDOTDIR"), "/z");
  EXPECT_EQ(c.env.get("HOME"), "/h");
}

TEST(Lanes, ArgvAndShells) {
  using V = std::vector<std::string>;
  // A zsh gets -f, which skips its startup files, unless it has it already. The flag goes in front
  // of -c, and after the value that --emulate takes, because zsh would otherwise read -f as that
  // value. A lone --version stays as it is, and the program is recognised by its exact base name,
  // so "zsh5" is left alone.
  struct Case {
    const char* program;
    V args, expect;
  } cases[] = {{"/usr/bin/zsh", {"-c", "x"}, {"-f", "-c", "x"}},
               {"zsh", {}, {"-f"}},
               {"zsh", {"--version"}, {"--version"}},
               {"zsh", {"-f", "-c", "x"}, {"-f", "-c", "x"}},
               {"zsh", {"--emulate", "sh", "-c", "x"}, {"--emulate", "sh", "-f", "-c", "x"}},
               {"zsh", {"--emulate"}, {"--emulate", "-f"}},
               {"/bin/bash", {"-c", "x"}, {"-c", "x"}},
               {"zsh5", {"-c"}, {"-c"}}};
  for (const auto& c : cases) EXPECT_EQ(terminals::argv_lane_args(c.program, c.args), c.expect) << c.program;
  EXPECT_EQ(terminals::command_line("ls", {}), "ls");
  // Joined with spaces and without quotes: "a b" can no longer be told from two arguments, so this
  // text suits display rather than running.
  EXPECT_EQ(terminals::command_line("ls", {"-l", "a b"}), "ls -l a b");
  // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped quote
  // added and the quoting opened again.
  EXPECT_EQ(terminals::sh_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(terminals::sh_quote(""), "''");
  EXPECT_EQ(terminals::user_shell_args("/usr/local/bin/pwsh", "s"), (V{"-NoLogo", "-NoProfile", "-Command", "s"}));
  // The shell's name is found behind backslashes and in capitals too, even when the test runs on
  // Linux.
  EXPECT_EQ(terminals::user_shell_args("C:\\Windows\\CMD.EXE", "s"), (V{"/C", "s"}));
  EXPECT_EQ(terminals::user_shell_args("/bin/fish", "s"), (V{"-l", "-c", "s"}));
}

TEST(Lanes, AgentShellFollowsShell) {
  test_support::ScopedEnv shell("SHELL");
  struct Case {
    // An unset variable leads to bash, which counts as the user's shell. Fish is replaced by bash,
    // and user_shell turns false to show that the user's own choice was not taken.
    const char* shell;  // nullptr: unset
    std::string path;
    bool user;
  } cases[] = {{nullptr, "/bin/bash", true},
               {"/usr/bin/zsh", "/usr/bin/zsh", true},
               {"/usr/local/bin/fish", "/bin/bash", false}};
  for (const auto& c : cases) {
    shell.set(c.shell);
    auto s = terminals::agent_shell();
    EXPECT_EQ(s.path, c.path);
    EXPECT_EQ(s.user_shell, c.user);
  }
}

TEST(Grace, FromArguments) {
  // Seconds to wait before a run goes to the background. No timeout gives 10, and a given one is
  // held between 1 and 30, so 0 becomes 1 and 1000 becomes 30. Blocking raises the ceiling to 600
  // for scripts but not for commands, and background wins over everything with 1.
  struct Case {
    std::optional<std::uint64_t> timeout;
    bool background, block;
    std::uint64_t script, command;
  } cases[] = {{{}, false, false, 10, 10},   {0, false, false, 1, 1},  {1000, false, false, 30, 30},
               {1000, false, true, 600, 30}, {1000, true, true, 1, 1}, {5, false, true, 5, 5}};
  for (const auto& c : cases) {
    EXPECT_EQ(terminals::script_grace(c.timeout, c.background, c.block), c.script);
    EXPECT_EQ(terminals::command_grace(c.timeout, c.background), c.command);
  }
}

TEST(RelativeCwd, SpelledThroughTheGivenLink) {
  base::TempDir dir;
  auto real = dir.path() / "real";
  std::filesystem::create_directories(real / "sub");
  std::filesystem::create_directory_symlink(real, dir.path() / "link");
  // The folder is handed over with its links resolved, as a process reports it, while the user had
  // typed the path through the link.
  auto canonical = std::filesystem::canonical(real / "sub").native();
  EXPECT_EQ(terminals::relative_to_given((dir.path() / "link").native(), canonical),
            (dir.path() / "link" / "sub").native());
  // The given folder does not exist, yet the link above it does, and the answer is still spelled
  // through that link.
  EXPECT_EQ(terminals::relative_to_given((dir.path() / "link" / "gone").native(), canonical),
            (dir.path() / "link" / "sub").native());
  // With nothing in common between the two paths, the canonical one comes back unchanged.
  EXPECT_EQ(terminals::relative_to_given("/nowhere/../x", "/elsewhere"), "/elsewhere");
}

class BackgroundTest : public ::testing::Test {
 protected:
  // The fake clock goes in before the app and before any run, so the timers of a run are set on
  // it.
  void SetUp() override {
    base::set_clock_for_testing(&clock_);
    framework::AppPaths paths;
    paths.data_dir = dir_.path() / "data";
    paths.temp_dir = dir_.path();
    app_ = std::make_unique<framework::App>(paths, &backend_);
  }
  void TearDown() override {
    // The runs have to end while the clock, the app and the backend still exist: their monitors
    // use the timers and announce the exit through the app.
    registry_.stop_all_processes();
    EXPECT_TRUE(registry_.wait_idle(std::chrono::seconds(5)));
    base::set_clock_for_testing(nullptr);
  }
  // Starts `sleep 100` and hands it over at once.
  std::string start(std::optional<std::chrono::steady_clock::duration> limit) { return start_in(registry_, limit); }
  std::string start_in(processes::CodeProcState& registry, std::optional<std::chrono::steady_clock::duration> limit) {
    platform::process::SpawnOptions c;
    c.program = "/bin/sh";
    // The shell and two sleeps share one group, so a kill that reached just the shell would leave
    // processes behind for group_gone to find.
    c.args = {"-c", "sleep 100 & sleep 100"};
    processes::BackgroundExtras extras;
    extras.runtime_limit = limit;
    // The 0 after the folder is the grace: the call does not wait for the child's end and returns
    // it as running with an id.
    auto r = terminals::run_with_grace(*app_, registry,
                                       {workspace_core::Scope::Code, std::move(c), "/bin/sh", "sleep", "/", 0,
                                        std::move(extras), terminals::SpillCapture::Off, terminals::Messages::German});
    EXPECT_TRUE(r && r->running);
    // An empty id stands for a failed start; the check above has reported it by then.
    return r && r->process_id ? *r->process_id : "";
  }
  // A run of `sh -c script` with the grace given.
  base::Result<terminals::CodeCommandResult> run(std::string script, std::uint64_t grace_secs) {
    platform::process::SpawnOptions c;
    c.program = "/bin/sh";
    c.args = {"-c", std::move(script)};
    // With a grace long enough the result holds the finished run; with 0 the child passes to
    // registry_ and its end arrives as an event.
    return terminals::run_with_grace(*app_, registry_,
                                     {workspace_core::Scope::Code,
                                      std::move(c),
                                      "/bin/sh",
                                      "sh",
                                      "/",
                                      grace_secs,
                                      {},
                                      terminals::SpillCapture::Off,
                                      terminals::Messages::German});
  }
  // Returns the first exit event recorded, or a JSON null after five seconds. Most callers
  // therefore check is_object() before they read a key.
  nlohmann::json wait_exit_event() {
    nlohmann::json found;
    const bool seen = test_support::wait_until(
        [&] {
          for (const auto& e : backend_.effects()) {
            if (e.starts_with("code-command-exit ")) {
              // 18 is the length of "code-command-exit " with its space; the JSON payload starts
              // right behind it.
              found = nlohmann::json::parse(e.substr(18));
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(5));
    if (!seen) ADD_FAILURE() << "no code-command-exit event";
    return found;
  }
  base::FakeClock clock_;
  base::TempDir dir_;
  test_support::FakeBackend backend_{{"main"}};
  std::unique_ptr<framework::App> app_;
  // Declared last and so destroyed first: its monitors are joined while the app, the backend and
  // the clock are still alive.
  processes::CodeProcState registry_;
};

TEST_F(BackgroundTest, RuntimeLimitOnTheInjectedClock) {
  // The limit is a timer on the injected clock, set before the id is handed out; advance()
  // returns once the timers it made due have run.
  std::string id = start(terminals::kScriptRuntimeLimit);
  // Stops one second short of the limit, where the run must still be listed.
  clock_.advance(terminals::kScriptRuntimeLimit - std::chrono::seconds(1));
  EXPECT_EQ(registry_.list(workspace_core::Scope::Code).size(), 1u);  // not yet
  clock_.advance(std::chrono::seconds(1));
  auto e = wait_exit_event();
  ASSERT_TRUE(e.is_object());
  EXPECT_EQ(e["processId"], id);
  EXPECT_EQ(e["reason"], "killed");
  // A killed run has neither code nor signal to report, but both keys are present and null; a
  // reader can rely on them.
  EXPECT_TRUE(e["exitCode"].is_null());
  EXPECT_TRUE(e["signal"].is_null());
  EXPECT_EQ(e["runtimeLimit"], true);
  EXPECT_TRUE(group_gone(id));
}

// The monitor blocks until something happens: a quiet child that runs for a while and exits, or
// one a kill request ends, costs it a wait or two, not one every so many milliseconds.
TEST_F(BackgroundTest, TheMonitorWakesForTheExitAndForAKillNotOnATimer) {
  for (const bool kill : {false, true}) {
    platform::process::SpawnOptions c;
    c.program = "/bin/sh";
    c.args = {"-c", kill ? "sleep 100" : "sleep 1.5"};
    auto spawned = platform::process::spawn(std::move(c));
    ASSERT_TRUE(spawned) << spawned.error().text();
    auto child = std::make_shared<processes::SharedChild>(std::move(*spawned));
    auto capture = [] { return std::make_shared<processes::DrainedOutput>(1000, 1000, nullptr); };
    auto out = capture(), err = capture();
    // Default-made descriptors instead of real pipes: no output can wake the monitor, which leaves
    // the child's end and the kill request as reasons.
    auto pipes = std::make_shared<processes::RunOutput>(platform::process::Fd(), platform::process::Fd(), out, err);
    auto id =
        registry_.register_and_monitor(*app_, child, out, err, pipes, "sleep", "/", workspace_core::Scope::Code, {});
    ASSERT_TRUE(id) << id.error();
    if (kill) {
      // Once the monitor waits, the request has to wake it.
      EXPECT_TRUE(test_support::wait_until([&] { return pipes->waits() > 0; })) << "the monitor never waited";
      EXPECT_TRUE(registry_.kill(workspace_core::Scope::Code, *id));
    }
    ASSERT_TRUE(registry_.wait_idle(std::chrono::seconds(30)));
    // A monitor that looked every 100 ms would need about 15 waits for the child that sleeps 1.5
    // s, so two at most rules out polling.
    EXPECT_LE(pipes->waits(), 2u) << kill;
    auto e = wait_exit_event();
    ASSERT_TRUE(e.is_object());
    EXPECT_EQ(e["reason"], kill ? "killed" : "exited");
    // wait_exit_event returns the oldest match, so without this the second round would read the
    // first round's event.
    backend_.clear();
  }
}

TEST_F(BackgroundTest, StopAllKillsEveryGroup) {
  std::string a = start(std::nullopt), b = start(std::nullopt);
  EXPECT_EQ(registry_.list(workspace_core::Scope::Code).size(), 2u);
  EXPECT_TRUE(registry_.list(workspace_core::Scope::Didazo).empty());
  // The id exists, but under Scope::Code. A kill from the other scope is refused and must leave
  // the run alone.
  EXPECT_FALSE(registry_.kill(workspace_core::Scope::Didazo, a));
  registry_.stop_all_processes();
  EXPECT_TRUE(group_gone(a));
  EXPECT_TRUE(group_gone(b));
  EXPECT_TRUE(registry_.wait_idle(std::chrono::seconds(5)));
  EXPECT_TRUE(registry_.list(workspace_core::Scope::Code).empty());
  auto e = wait_exit_event();
  EXPECT_EQ(e["reason"], "killed");
  // The key is left out when the runtime limit was not the reason, rather than sent as false.
  EXPECT_FALSE(e.contains("runtimeLimit"));
}

TEST_F(BackgroundTest, ForegroundWaitEndsWithTheChildAndReadsWhileItWaits) {
  // Far more output than a pipe holds: the wait reads it while the child runs, and answers as
  // soon as the child ends, long before the grace is over.
  auto started = std::chrono::steady_clock::now();
  auto r = run("head -c 300000 /dev/zero | tr '\\0' x; echo fin >&2; exit 4", 600);
  ASSERT_TRUE(r) << r.error();
  // Half of the 600 s grace: generous for a slow machine, yet it fails if the wait sits the grace
  // out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(300));
  EXPECT_FALSE(r->running);
  EXPECT_EQ(r->exit_code, 4);
  EXPECT_TRUE(r->truncated);
  // Of the 300,000 bytes the first 8,192 and the last 12,288 are kept, which is why truncated is
  // set above while the short error output arrives whole.
  EXPECT_TRUE(r->stdout_text.starts_with(std::string(terminals::kPlainHead, 'x')));
  EXPECT_TRUE(r->stdout_text.ends_with(std::string(terminals::kPlainTail, 'x')));
  EXPECT_EQ(r->stderr_text, "fin\n");
}

TEST_F(BackgroundTest, BackgroundRunKeepsReadingItsOutput) {
  // More than a pipe holds, so the child cannot end before the registry's monitor reads it.
  auto r = run("echo early; head -c 100000 /dev/zero | tr '\\0' y; echo; echo late", 0);
  // The grace of 0 makes the run a background one, so from here on the registry's monitor is what
  // empties the pipe.
  ASSERT_TRUE(r && r->running);
  auto e = wait_exit_event();
  ASSERT_TRUE(e.is_object());
  EXPECT_EQ(e["reason"], "exited");
  EXPECT_EQ(e["exitCode"], 0);
  const std::string out = e["stdout"];
  EXPECT_TRUE(out.starts_with("early\n")) << out.substr(0, 40);
  // The last line proves that reading went on to the child's end; a reader that stopped at a full
  // pipe would have left the child blocked before "late".
  EXPECT_TRUE(out.ends_with("y\nlate\n")) << out.substr(out.size() - 40);
}

TEST_F(BackgroundTest, DestroyingTheRegistryStopsAndJoinsItsRuns) {
  auto registry = std::make_unique<processes::CodeProcState>();
  // Uses a registry of its own, because the fixture's registry_ has to stay usable for TearDown.
  const std::string a = start_in(*registry, std::nullopt), b = start_in(*registry, std::nullopt);
  registry.reset();
  // Joined: both monitors ended their runs and announced it before the registry was gone.
  EXPECT_TRUE(group_gone(a));
  EXPECT_TRUE(group_gone(b));
  int exits = 0;
  for (const auto& e : backend_.effects()) {
    if (!e.starts_with("code-command-exit ")) continue;
    ++exits;
    EXPECT_EQ(nlohmann::json::parse(e.substr(18))["reason"], "killed");
  }
  EXPECT_EQ(exits, 2);
}

}  // namespace
