// The hook runner's pieces on their own: the run registry with its injected clock, the handler
// reading, job merging, the captures and the script text, and jobs run in a real shell.
#include "agent_hooks/hook_runs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "agent_hooks/internal/hook_runs_wait.h"
#include "agent_settings/settings_files.h"
#include "base/clock.h"
#include "base/temp_home.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Gives each test a fake clock and a run registry of its own. gtest creates a new fixture object
// per test, so neither the time nor registered runs carry over. The clock is installed globally by
// pointer, and TearDown takes it out before the member it points to is destroyed.
class FakeTime : public ::testing::Test {
 protected:
  base::FakeClock clock;
  agent_hooks::HookRuns runs;
  void SetUp() override { base::set_clock_for_testing(&clock); }
  void TearDown() override { base::set_clock_for_testing(nullptr); }
};

// Describes a run in a plain /bin/sh without a snapshot. The flag is shared with the caller, so a
// RunRegistration that holds the same pointer can cancel a job running in this context.
agent_hooks::RunContext context_in(const fs::path& root, std::shared_ptr<base::CancelFlag> flag) {
  agent_hooks::RunContext c;
  c.shell = "/bin/sh";
  c.kind = agent_hooks::ShellKind::PosixSh;
  c.zdotdir = root / "zdotdir";
  c.root = root;
  c.base_env = agent_hooks::base_env(root, std::nullopt);
  c.payload = "{}";
  c.cancelled = std::move(flag);
  return c;
}

// The job answers for reference index 0 and belongs to a project settings file.
agent_hooks::HookJob job(std::string command, std::uint32_t timeout = 60) {
  return agent_hooks::HookJob{std::move(command), "project", {}, {0}, timeout};
}

TEST_F(FakeTime, AnUnclaimedCancelLastsUntil299SecondsHavePassed) {
  base::TempDir dir;
  const fs::path mark = dir.path() / "m";
  // No run called q exists yet, so the cancel is kept as an entry that waits for a run to claim
  // it.
  agent_hooks::hooks_cancel(runs, "q");
  {
    // The block ends the registration, and that removes the entry looked up right after it.
    auto run = agent_hooks::RunRegistration::start(runs, "q");
    EXPECT_TRUE(run.flag()->load());
    // The flag is already set when the job is handed over, so the command must never start: no
    // exit code is reported and the mark file is not created.
    const auto outcome = agent_hooks::run_job(context_in(dir.path(), run.flag()), job("touch '" + mark.string() + "'"));
    EXPECT_TRUE(outcome.cancelled);
    EXPECT_EQ(outcome.exit_code, std::nullopt);
    EXPECT_FALSE(fs::exists(mark));
  }
  // The run that claimed the cancel took the entry with it; a later run starts clear.
  EXPECT_EQ(agent_hooks::registered_runs(runs, "q"), std::nullopt);
  // The registration is a temporary that ends with this statement, so the next cancel again meets
  // no active run.
  EXPECT_FALSE(agent_hooks::RunRegistration::start(runs, "q").flag()->load());

  agent_hooks::hooks_cancel(runs, "q");
  // After 299 seconds the waiting cancel still applies. The one after it is given 300 seconds and
  // has lapsed by then, so the limit itself is already too late.
  clock.advance(std::chrono::seconds(299));
  EXPECT_TRUE(agent_hooks::RunRegistration::start(runs, "q").flag()->load());
  agent_hooks::hooks_cancel(runs, "q");
  clock.advance(std::chrono::seconds(300));
  auto run = agent_hooks::RunRegistration::start(runs, "q");
  EXPECT_FALSE(run.flag()->load());
  // The same command now runs and creates the mark, which shows that its absence before was due to
  // the cancel.
  const auto outcome = agent_hooks::run_job(context_in(dir.path(), run.flag()), job("touch '" + mark.string() + "'"));
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_TRUE(fs::exists(mark));
}

TEST_F(FakeTime, RunsOfOneNameShareOneFlagAndTheLastEndsTheEntry) {
  // The optionals let the test end each registration at a chosen point with reset().
  auto first = std::make_optional(agent_hooks::RunRegistration::start(runs, "shared"));
  auto second = std::make_optional(agent_hooks::RunRegistration::start(runs, "shared"));
  // Both pointers are equal, so the runs share one flag object and a single cancel reaches both.
  EXPECT_EQ(first->flag(), second->flag());
  EXPECT_EQ(agent_hooks::registered_runs(runs, "shared"), 2u);
  agent_hooks::hooks_cancel(runs, "shared");
  EXPECT_TRUE(second->flag()->load());
  first.reset();
  EXPECT_EQ(agent_hooks::registered_runs(runs, "shared"), 1u);
  // An active run is never pruned, however old.
  clock.advance(std::chrono::hours(1));
  EXPECT_EQ(agent_hooks::registered_runs(runs, "shared"), 1u);
  // The last run to end removes the entry itself, so the lookup gives nullopt and not a count of
  // 0.
  second.reset();
  EXPECT_EQ(agent_hooks::registered_runs(runs, "shared"), std::nullopt);
  // A run without a name gets a flag as well, so callers always have one to load.
  EXPECT_FALSE(agent_hooks::RunRegistration::start(runs, std::nullopt).flag()->load());
}

// Run names are the application's: a cancel in one does not reach a run of the same name in
// another, and a run may end after its application let go of the registry.
TEST_F(FakeTime, ACancelStaysWithinItsApplicationsRuns) {
  // Held by pointer so that this registry can be destroyed first. The registration taken from it
  // ends later, when the test returns, and must still be able to finish then.
  auto other = std::make_unique<agent_hooks::HookRuns>();
  agent_hooks::hooks_cancel(runs, "q");
  auto theirs = agent_hooks::RunRegistration::start(*other, "q");
  EXPECT_FALSE(theirs.flag()->load());
  EXPECT_EQ(agent_hooks::registered_runs(*other, "q"), 1u);
  EXPECT_TRUE(agent_hooks::RunRegistration::start(runs, "q").flag()->load());
  // A cancel in the run's own registry does reach it, so the clear flag before came from the
  // separation and not from a lost cancel.
  agent_hooks::hooks_cancel(*other, "q");
  EXPECT_TRUE(theirs.flag()->load());
  other.reset();
}

TEST(TimeoutSecs, Table) {
  // Fractions round up, so 0.2 gives 1 and 59.01 gives 60, and larger values are cut at 600. Zero,
  // negative numbers, null and the string "30" fall back to 60. 1e300 does not fit into 32 bits,
  // so the cut has to come before the conversion to an integer.
  const std::pair<json, std::uint32_t> cases[] = {
      {json("30"), 60}, {json(0), 60},    {json(-3), 60}, {json(0.5), 1},      {json(0.2), 1},     {json(59.01), 60},
      {json(601), 600}, {json(900), 600}, {json(30), 30}, {json(nullptr), 60}, {json(1e300), 600},
  };
  for (const auto& [value, secs] : cases) EXPECT_EQ(agent_hooks::timeout_secs(&value), secs) << value.dump();
  // A null pointer, unlike the JSON null in the table, means there is no value at all; it gives
  // the same default.
  EXPECT_EQ(agent_hooks::timeout_secs(nullptr), 60u);
}

TEST(HandlerAt, RefusalsAndTheTrimmedCommand) {
  const auto hooks = json::parse(R"({"PostToolUse": [{"hooks": [
      {"type": "command", "command": " \u3000 ls -l \n", "timeout": 5},
      {"type": "prompt", "command": "x"},
      {"command": "x"},
      {"type": "command", "command": "  "},
      {"type": "command", "command": "a\u0000b"},
      {"type": "command", "command": 5}]}]})");
  auto ok = agent_hooks::handler_at(hooks, "PostToolUse", 0, 0);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->command, "ls -l");
  EXPECT_EQ(ok->timeout_secs, 5u);
  const std::string gone = "Diesen Hook gibt es in der Datei nicht mehr.";
  const std::string type = "Nur Hooks vom Typ \"command\" werden ausgeführt.";
  const std::string empty = "Der Hook hat keinen Befehl.";
  // The group has six handlers, so index 6 is the first beyond the end. A missing type is refused
  // like a wrong one, and a command that is blank, contains a NUL or is not a string counts as
  // none.
  const std::tuple<std::string, std::uint64_t, std::uint64_t, std::string> cases[] = {
      {"Stop", 0, 0, gone},         {"PostToolUse", 1, 0, gone},  {"PostToolUse", 0, 6, gone},
      {"PostToolUse", 0, 1, type},  {"PostToolUse", 0, 2, type},  {"PostToolUse", 0, 3, empty},
      {"PostToolUse", 0, 4, empty}, {"PostToolUse", 0, 5, empty},
  };
  for (const auto& [event, group, handler, text] : cases)
    EXPECT_EQ(agent_hooks::handler_at(hooks, event, group, handler).error(), text) << group << "/" << handler;
}

TEST(PlanJobs, SameCommandsMergeAndEveryIndexIsAnswered) {
  base::TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path file = home / ".ambrel" / "settings.json";
  fs::create_directories(file.parent_path());
  // The command of the second group has blanks around it and a longer timeout; once trimmed it
  // equals the first one.
  const auto hooks = json::parse(R"({"Stop": [{"hooks": [{"type": "command", "command": "echo a", "timeout": 5}]},
                                               {"hooks": [{"type": "command", "command": " echo a ", "timeout": 9},
                                                          {"type": "command", "command": "echo b"}]}]})");
  std::ofstream(file) << json{{"hooks", hooks}}.dump();
  const std::string hash = *agent_settings::hooks_hash_of(hooks, file);
  agent_hooks::HookApprovals approvals;
  // The approval is found by the exact path text and must hold the hash of the hooks now in the
  // file.
  approvals.files[file.string()] = {hash, 1};
  // The first three references are valid. The others name a different event than the input, carry
  // a stale hash, and point to a plugin instead of a file.
  std::vector<agent_hooks::HookHandlerRef> refs = {
      {file.string(), hash, "Stop", 0, 0, std::nullopt},    {file.string(), hash, "Stop", 1, 0, std::nullopt},
      {file.string(), hash, "Stop", 1, 1, std::nullopt},    {file.string(), hash, "PreCompact", 0, 0, std::nullopt},
      {file.string(), "other", "Stop", 0, 0, std::nullopt}, {"", "", "Stop", 0, 0, agent_hooks::PluginRef{"p", "h"}},
  };
  agent_hooks::PlanInput input;
  input.event = "Stop";
  input.root = dir.path();
  input.home = home;
  const auto plan = agent_hooks::plan_jobs(refs, input, approvals);
  ASSERT_EQ(plan.jobs.size(), 2u);
  EXPECT_EQ(plan.jobs[0].command, "echo a");
  // One job answers for both references, and it gets the larger of the two timeouts, 9 rather than
  // 5.
  EXPECT_EQ(plan.jobs[0].ref_indices, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(plan.jobs[0].timeout_secs, 9u);
  EXPECT_EQ(plan.jobs[0].source, "user");
  EXPECT_EQ(plan.jobs[1].ref_indices, (std::vector<std::uint64_t>{2}));
  // Jobs cover indices 0 to 2 and refusals cover 3 to 5, so no reference is left without an
  // answer.
  ASSERT_EQ(plan.refusals.size(), 3u);
  EXPECT_EQ(plan.refusals[0].ref_indices, (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(plan.refusals[0].refused, "Der Hook gehört zu einem anderen Ereignis.");
  EXPECT_EQ(plan.refusals[1].refused, "Die Hooks haben sich geändert und müssen neu freigegeben werden.");
  // The source is known even for a refused reference, because it follows from where the file lies
  // and not from its hash.
  EXPECT_EQ(plan.refusals[1].source, "user");
  EXPECT_EQ(plan.refusals[2].refused, "Die Organisation erlaubt keine Plugins mit eigenen Befehlen.");
  EXPECT_EQ(plan.refusals[2].source, "plugin");
}

// The limit counts characters, not bytes. One character takes up to four bytes in UTF-8, so 10,000
// of them can need 40,000 bytes.
TEST(RunJob, CapturesAreCutAtTenThousandCharacters) {
  base::TempDir dir;
  auto flag = std::make_shared<base::CancelFlag>();
  const auto context = context_in(dir.path(), flag);
  struct Case {
    std::string command;
    std::string stdout_text;
    bool truncated;
  };
  // Exactly 10,000 characters are kept whole and not marked as cut. The byte 0xFF is not valid
  // UTF-8 and turns into U+FFFD, three bytes long. That expected string is written in two pieces
  // because the b would otherwise be read as another digit of the hex escape.
  const Case cases[] = {
      {"head -c 50000 /dev/zero | tr '\\0' x", std::string(10000, 'x'), true},
      {"head -c 10000 /dev/zero | tr '\\0' x", std::string(10000, 'x'), false},
      // Far more than the 40,064 bytes held: the command is never blocked by a full pipe.
      {"head -c 5000000 /dev/zero; echo done >&2", std::string(10000, '\0'), true},
      {"printf 'a\\377b'",
       "a\xEF\xBF\xBD"
       "b",
       false},
  };
  for (const auto& c : cases) {
    const auto outcome = agent_hooks::run_job(context, job(c.command));
    EXPECT_EQ(outcome.exit_code, 0) << c.command;
    EXPECT_EQ(outcome.stdout_text, c.stdout_text) << c.command;
    EXPECT_EQ(outcome.stdout_truncated, c.truncated) << c.command;
  }
  // The two streams are captured separately: a flood on stdout takes nothing from the short text
  // on stderr.
  EXPECT_EQ(agent_hooks::run_job(context, job("head -c 5000000 /dev/zero; echo done >&2")).stderr_text, "done\n");
}

TEST(RunJob, StartFailuresAndExitsBySignal) {
  base::TempDir dir;
  auto context = context_in(dir.path(), std::make_shared<base::CancelFlag>());
  // $$ is the shell's own process id, so the shell dies by a signal and has no exit code to
  // report.
  EXPECT_EQ(agent_hooks::run_job(context, job("kill -9 $$")).exit_code, std::nullopt);
  EXPECT_EQ(agent_hooks::run_job(context, job("exit 7")).exit_code, 7);
  // A shell that does not exist is a failed start. It is reported in stderr_text of a normal
  // outcome, so callers need no second error path.
  context.shell = (dir.path() / "no-shell").string();
  const auto outcome = agent_hooks::run_job(context, job("true"));
  EXPECT_EQ(outcome.exit_code, std::nullopt);
  EXPECT_TRUE(outcome.stderr_text.starts_with("Der Hook konnte nicht gestartet werden: ")) << outcome.stderr_text;
}

// When the pidfd cannot say whether the shell has exited (as on a kernel without waitid on
// pidfds), the ordinary status query answers, and finds the exit without killing the group.
TEST(WaitForChild, TheOrdinaryStatusQueryStandsInWhenThePidfdFails) {
  // Replaces the pidfd query with one that fails each time, so the exit status can only be learned
  // through the fallback.
  const agent_hooks::internal::PollExit failing = [](platform::process::Child&) {
    return std::expected<std::optional<platform::process::ExitStatus>, base::IoError>(
        std::unexpected(base::IoError::from_errno(EINVAL)));
  };
  // What happens to the shell before the wait begins: nothing, a cancel flag that is already set,
  // or an end whose status has been collected elsewhere.
  enum class Then { Nothing, Cancel, ReapFirst };
  struct Case {
    const char* what;
    const char* script;
    Then then;
    std::optional<int> code;
    bool cancelled;
    bool group_left;  // the background sleep is left alive
  } cases[] = {
      {"exited, a background process left", "sleep 30 & exit 7", Then::Nothing, 7, false, true},
      {"exits while polled", "sleep 0.2; exit 4", Then::Nothing, 4, false, false},
      {"running, then cancelled", "sleep 30", Then::Cancel, std::nullopt, true, false},
      // It waits for its supervisor's end: a shell that exited first would have its status told.
      {"collected by someone else (its supervisor went)", "sleep 30; exit 3", Then::ReapFirst, std::nullopt, false,
       false},
  };
  for (const auto& c : cases) {
    platform::process::SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", c.script};
    auto child = platform::process::spawn(std::move(options));
    ASSERT_TRUE(child) << c.what;
    // The shell's process id is also the id of its process group, which the negative argument to
    // kill() below relies on. It is saved here because the child is reaped by the time it is
    // needed.
    const pid_t group = child->pid();
    if (c.then == Then::ReapFirst) {
      // The shell is its supervisor's child (a child of this process): that one's end takes the
      // shell along, and no status is left to ask for.
      std::ifstream stat("/proc/" + std::to_string(group) + "/stat");
      // The stat line begins with process id, command name in parentheses, state and parent
      // process id. Reading word by word works here because the name of the shell contains no
      // blank.
      std::string pid, comm, state;
      pid_t supervisor = 0;
      ASSERT_TRUE(stat >> pid >> comm >> state >> supervisor) << c.what;
      ASSERT_EQ(::kill(supervisor, SIGKILL), 0) << c.what;
      // Waiting for the supervisor makes sure it is really gone, and collects its status, before
      // the shell is looked at.
      ASSERT_EQ(::waitpid(supervisor, nullptr, 0), supervisor) << c.what;
    }
    // In the cancel row the flag is set from the start, so the wait has to notice it without
    // another thread.
    base::CancelFlag cancelled(c.then == Then::Cancel);
    // The deadline of one minute lies well beyond the 30 second sleeps, so reaching it would mean
    // that the exit or cancel was missed.
    const auto exit = agent_hooks::internal::wait_for_child(
        *child, std::chrono::steady_clock::now() + std::chrono::minutes(1), cancelled, failing);
    EXPECT_EQ(exit.code, c.code) << c.what;
    // The collected case has no code and is not cancelled either: a lost status is reported as
    // unknown and not as a cancel.
    EXPECT_EQ(exit.cancelled, c.cancelled) << c.what;
    EXPECT_FALSE(exit.timed_out) << c.what;
    // The child must count as reaped on each of these ways out, so that nothing waits for or
    // signals its process id later.
    EXPECT_TRUE(child->reaped()) << c.what;
    // A group with a live member keeps its id from being handed out again, so this reaches only it.
    if (c.group_left) {
      // Signal 0 delivers nothing and merely asks whether the group still has a member, here the
      // background sleep. The kill after it keeps that sleep from outliving the test.
      EXPECT_EQ(::kill(-group, 0), 0) << c.what;
      ::kill(-group, SIGKILL);
    }
  }
}

// The wait blocks on the pidfd and the cancel flag's descriptor: an exit or a cancel from
// another thread ends it in one wait, however long the shell ran.
TEST(WaitForChild, AnExitOrACancelEndsASingleWait) {
  const agent_hooks::internal::PollExit by_pidfd = [](platform::process::Child& c) { return c.poll_exit(); };
  // The two passes share the setup: first the shell ends by itself after half a second with code
  // 5, then a thread cancels a shell that would sleep for 30 seconds.
  for (const bool cancel : {false, true}) {
    platform::process::SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", cancel ? "sleep 30" : "sleep 0.5; exit 5"};
    auto child = platform::process::spawn(std::move(options));
    ASSERT_TRUE(child);
    base::CancelFlag cancelled;
    std::thread canceller;
    // The thread may set the flag before or during the wait. If it comes first, no blocking wait
    // is needed, which is why the count below is checked as at most one.
    if (cancel) canceller = std::thread([&] { cancelled.store(true); });
    int waits = 0;
    const auto exit = agent_hooks::internal::wait_for_child(
        *child, std::chrono::steady_clock::now() + std::chrono::minutes(1), cancelled, by_pidfd, &waits);
    // Only the cancel pass has started a thread. It must be joined before it goes out of scope,
    // because destroying a joinable std::thread ends the process.
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(exit.cancelled, cancel);
    EXPECT_EQ(exit.code, cancel ? std::nullopt : std::optional<int>(5));
    EXPECT_LE(waits, 1) << cancel;
    EXPECT_TRUE(child->reaped());
  }
}

TEST(ScriptText, BashGetsAliasesAndTheSnapshotIsSourcedQuietly) {
  agent_hooks::RunContext c;
  c.kind = agent_hooks::ShellKind::Bash;
  // The apostrophe tests the quoting: the quoted text is closed, an escaped apostrophe is added
  // and the quotes are opened again, so it's becomes 'it'\''s'.
  c.snapshot = fs::path("/d/it's");
  // Bash expands aliases in a script only after shopt turns this on. That has to happen on an
  // earlier line than the command, since aliases are expanded while a line is read. Output of the
  // snapshot is discarded so that it does not mix with the hook's own.
  EXPECT_EQ(agent_hooks::script_text(c, "ls"),
            "shopt -s expand_aliases 2>/dev/null\n. '/d/it'\\''s' >/dev/null 2>&1\nls\n");
  c.kind = agent_hooks::ShellKind::Zsh;
  c.snapshot.reset();
  // For zsh without a snapshot the script is the command and a newline, nothing else.
  EXPECT_EQ(agent_hooks::script_text(c, "ls"), "ls\n");
}

TEST(BaseEnv, TheFileOnlyWhenGiven) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(agent_hooks::base_env("/p", std::nullopt), (Env{{"ZORV_PROJECT_DIR", "/p"}, {"VIZARI_PROJECT_DIR", "/p"}}));
  EXPECT_EQ(agent_hooks::base_env("/p", ""), (Env{{"ZORV_PROJECT_DIR", "/p"}, {"VIZARI_PROJECT_DIR", "/p"}}));
  // An environment variable cannot hold a NUL, so such a file name is left out like an empty one
  // and the two folder variables remain. The explicit length keeps the literal from ending at the
  // NUL.
  EXPECT_EQ(agent_hooks::base_env("/p", std::string("a\0b", 3)).size(), 2u);
  EXPECT_EQ(agent_hooks::base_env("/p", "x.ts").back(), (std::pair<std::string, std::string>{"ZORV_FILE", "x.ts"}));
}

}  // namespace

namespace {

// Takes one settings file through the checks of file_state, from being a project file to being
// approved. Refused rows differ from the last, open row in what their gate looks at, so the
// expected text names the check that stopped them.
TEST(FileState, TheGatesInTheirOrder) {
  base::TempDir dir;
  const fs::path root = dir.path() / "p";
  const fs::path file = root / ".ambrel" / "settings.json";
  fs::create_directories(file.parent_path());
  const auto hooks = json::parse(R"({"Stop": []})");
  const std::string current = *agent_settings::hooks_hash_of(hooks, file);
  agent_hooks::HookApprovals approved;
  // The approval holds the current hash under the file's own path, so it fits whenever the hooks
  // on disk are unchanged.
  approved.files[file.string()] = {current, 1};
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nothing: no file
    bool project_hooks, trusted, is_project;
    std::string hash;
    const agent_hooks::HookApprovals* approvals;
    std::optional<std::string> refusal;
  };
  const agent_hooks::HookApprovals none;
  const std::string with_hooks = R"({"hooks": {"Stop": []}})";
  // The row with {} also fails to match the current hash, yet the answer is that there are no
  // hooks: their presence is checked before the hash. Likewise [] is reported as not being an
  // object and not as a file without hooks.
  const Case cases[] = {
      {"not a project here", with_hooks, true, true, false, current, &approved,
       "Das ist keine Einstellungsdatei dieses Ordners."},
      {"missing", std::nullopt, true, true, true, current, &approved, "Die Datei gibt es nicht mehr."},
      {"no object", "[]", true, true, true, current, &approved, "Die Datei enthält kein JSON-Objekt."},
      {"policy", with_hooks, false, true, true, current, &approved,
       "Die Organisation erlaubt keine Hooks aus Projektdateien."},
      {"trust", with_hooks, true, false, true, current, &approved,
       "Dem Ordner wird nicht vertraut, seine Hooks laufen deshalb nicht."},
      {"no hooks", "{}", true, true, true, current, &approved, "Die Datei hat keine Hooks mehr."},
      {"changed", with_hooks, true, true, true, "old", &approved,
       "Die Hooks haben sich geändert und müssen neu freigegeben werden."},
      {"unapproved", with_hooks, true, true, true, current, &none, "Diese Hooks sind nicht freigegeben."},
      {"open", with_hooks, true, true, true, current, &approved, std::nullopt},
  };
  for (const auto& c : cases) {
    // Clears the file of the previous row, so the missing case really has none. On the first pass
    // there is nothing to remove, which is no error.
    fs::remove(file);
    // The stream is a temporary, so it is flushed and closed at the end of the statement, before
    // file_state reads the file.
    if (c.text) std::ofstream(file) << *c.text;
    // A new policy per row keeps switches and trusted folders from leaking into the next one.
    hook_policy::HookPolicy policy;
    policy.set_switches(c.project_hooks, false);
    policy.set_trusted_roots(c.trusted ? std::vector<fs::path>{root} : std::vector<fs::path>{});
    std::vector<fs::path> candidates;
    if (c.is_project) candidates.push_back(root);
    // No home folder is passed, so the file can be recognised through the candidates alone.
    const auto state = agent_hooks::file_state(file.string(), c.hash, candidates, std::nullopt, *c.approvals, policy);
    EXPECT_EQ(state.refusal, c.refusal) << c.name;
    // The source is given for refused files too, even when the folder is not among the candidates.
    EXPECT_EQ(state.source, "project") << c.name;
  }
}

}  // namespace
