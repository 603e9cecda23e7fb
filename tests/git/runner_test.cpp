// The hardened runner against real git, watched by a recording `git` first on PATH (it writes
// its argv, environment and process group, then runs the real git): the configuration read and
// the run's command line and environment; repository settings that would start programs stay
// inert; refused repositories run nothing.
#include "git/runner.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/temp_home.h"
#include "git/call_helpers.h"
#include "git/history.h"
#include "git/status.h"
#include "support/files.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// The path is absolute because the recording script comes first on PATH. By its bare name, the
// script would start itself again and the set-up would leave records of its own.
constexpr const char* kRealGit = "/usr/bin/git";

// The records end each item with a NUL, so an item is stored when its NUL is reached. Empty
// arguments are kept, and text after the last NUL is dropped.
std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

// SetUp puts a script named git ahead of the real one. Each start leaves three files with the same
// number, counted from 0, so a test reads the runs back in order by argv(n), env(n) and
// pid_line(n). The number is the count of records so far, which holds as long as the runs follow
// one another.
class RecordedGit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kRealGit, X_OK) != 0) GTEST_SKIP() << "no git";
    bin_ = home_.root() / "bin";
    records_ = home_.root() / "records";
    fs::create_directories(bin_);
    fs::create_directories(records_);
    // The script records first and then replaces itself with the real git, so the process number
    // it wrote stays git's own, and exit code and output reach the runner unchanged. Field 5 of
    // the stat line is the process group. The two {} are filled in by fmt: the record folder and
    // the real git.
    test_support::write_file(bin_ / "git", fmt::format(R"SH(#!/bin/sh
d='{}'
n=$(ls "$d" | grep -c argv)
for a in "$@"; do printf '%s\0' "$a"; done > "$d/$n.argv"
env -0 > "$d/$n.env"
echo "$$ $(cut -d' ' -f5 /proc/$$/stat)" > "$d/$n.pid"
exec {} "$@"
)SH",
                                                       records_.string(), kRealGit));
    fs::permissions(bin_ / "git", fs::perms::owner_all);
    // The old PATH has to stay behind the new folder, since the script itself needs ls, grep, env
    // and cut.
    path_.set(bin_.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
    // Leaves the machine's system-wide git configuration out, so the expected command lines don't
    // depend on where the test runs.
    nosystem_.set("1");
    ssh_.set(nullptr);
    proxy_.set(nullptr);
    // Set on purpose, so that a test can check that the runner removes it from git's environment.
    ext_diff_.set("/bin/false");
    lang_.set(nullptr);
    repo_ = home_.root() / "r";
    fs::create_directories(repo_);
    git({"init", "-q", "-b", "main"});
    git({"config", "user.name", "T"});
    git({"config", "user.email", "t@x"});
  }

  // Real git for the set-up, never the recording one.
  void git(const Args& args, const fs::path& where = {}) {
    // Arguments are wrapped in single quotes for the shell, so they must not contain one. An empty
    // folder means the test repository. A failed ASSERT leaves just this helper, and the test that
    // called it goes on.
    std::string cmd = fmt::format("cd '{}' && {} ", (where.empty() ? repo_ : where).string(), kRealGit);
    for (const auto& a : args) cmd += "'" + a + "' ";
    ASSERT_EQ(std::system((cmd + ">/dev/null 2>&1").c_str()), 0) << cmd;
  }

  int records() const {
    int n = 0;
    for (auto& e : fs::directory_iterator(records_)) n += e.path().extension() == ".argv";
    return n;
  }
  Args argv(int n) const { return split_nul(test_support::read_file(records_ / fmt::format("{}.argv", n))); }
  std::vector<std::string> env(int n) const {
    return split_nul(test_support::read_file(records_ / fmt::format("{}.env", n)));
  }
  std::string pid_line(int n) const { return test_support::read_file(records_ / fmt::format("{}.pid", n)); }

  // The options each run has to start with, in this exact order, because the tests compare whole
  // argument lists. They stand ahead of the subcommand, where git accepts -c. An untrusted run
  // gets the hook settings on top: the hooks folder points to /dev/null and each listed hook name
  // is also switched off by its own key.
  static Args fixed(bool untrusted) {
    Args a{"--no-optional-locks"};
    for (auto c : {"protocol.ext.allow=never", "protocol.fd.allow=never", "core.fsmonitor=", "core.pager=cat",
                   "safe.bareRepository=explicit", "submodule.recurse=false", "log.showSignature=false"})
      a.insert(a.end(), {"-c", c});
    if (!untrusted) return a;
    a.insert(a.end(), {"-c", "core.hooksPath=/dev/null"});
    for (auto h : {"applypatch-msg",
                   "pre-applypatch",
                   "post-applypatch",
                   "pre-commit",
                   "pre-merge-commit",
                   "prepare-commit-msg",
                   "commit-msg",
                   "post-commit",
                   "pre-rebase",
                   "post-checkout",
                   "post-merge",
                   "pre-push",
                   "pre-receive",
                   "update",
                   "proc-receive",
                   "post-receive",
                   "post-update",
                   "reference-transaction",
                   "push-to-checkout",
                   "pre-auto-gc",
                   "post-rewrite",
                   "sendemail-validate",
                   "fsmonitor-watchman",
                   "p4-changelist",
                   "p4-prepare-changelist",
                   "p4-post-changelist",
                   "p4-pre-submit",
                   "post-index-change"})
      a.insert(a.end(), {"-c", fmt::format("hook.{}.enabled=false", h)});
    return a;
  }

  base::TempHome home_;
  fs::path bin_, records_, repo_;
  // Members are destroyed in reverse order, so these go before home_ and its folder. SetUp gives
  // them their values.
  test_support::ScopedEnv path_{"PATH"}, nosystem_{"GIT_CONFIG_NOSYSTEM"}, ssh_{"GIT_SSH_COMMAND"},
      proxy_{"GIT_PROXY_COMMAND"}, ext_diff_{"GIT_EXTERNAL_DIFF"}, lang_{"LANGUAGE"};
};

TEST_F(RecordedGit, AnUntrustedPullReadsTheConfigurationAndRunsHardened) {
  // The repository's entries below each name a program, and the two global helpers stand for the
  // user's own. The first two touch commands would leave a file in the work tree if they ran.
  git({"config", "filter.x.smudge", "touch smudged"});
  git({"config", "remote.origin.url", "/nonexistent/remote"});
  git({"config", "remote.origin.uploadpack", "touch uploaded"});
  git({"config", "credential.helper", "local-helper"});
  git({"config", "--global", "--add", "credential.helper", "h1"});
  git({"config", "--global", "--add", "credential.helper", "h2"});

  auto run =
      git::run_git_with_env(repo_, git::GitPosture::Fetch, {"pull", "origin"}, 60, 262'144, git::Trust::Untrusted);
  // This checks that the runner started git and returned its output, not that the pull worked. It
  // can't work, as the remote doesn't exist, so the exit code isn't tested.
  ASSERT_TRUE(run) << run.error();
  ASSERT_EQ(records(), 3);  // configuration read, the user's SSH command, the pull

  // The scope in the output is what separates the repository's entries from the user's. The raw
  // strings join into one pattern, which uses lower case because git reports section and variable
  // names that way.
  Args read = fixed(true);
  read.insert(read.end(), {"config", "-z", "--show-scope", "--get-regexp",
                           R"(^filter\.|^core\.worktree$|^remote\..+\.(uploadpack|receivepack)$|)"
                           R"(^credential\.(.+\.)?helper$|^core\.(gitproxy|alternaterefscommand)$|)"
                           R"(^gpg\.((openpgp|x509|ssh)\.)?program$|^gpg\.ssh\.defaultkeycommand$|)"
                           R"(^merge\..+\.driver$|^url\..*\.(insteadof|pushinsteadof)$|)"
                           R"(^http\.(.+\.)?(proxy|curloptresolve|sslverify|sslcainfo|sslcapath|cookiefile|)"
                           R"(extraheader)$|^remote\..+\.proxy$)"});
  EXPECT_EQ(argv(0), read);
  // Asking the global file alone keeps a core.sshCommand of the repository out of the answer. Git
  // doesn't follow includes when one file is named, hence --includes.
  Args ssh = fixed(true);
  ssh.insert(ssh.end(), {"config", "--global", "--includes", "--get", "core.sshCommand"});
  EXPECT_EQ(argv(1), ssh);

  // The settings found by the first run come after the fixed ones. The empty credential.helper
  // clears the list before h1 and h2 are added again, and local-helper is gone.
  Args pull = fixed(true);
  for (auto c : {"protocol.file.allow=never", "filter.x.smudge=", "filter.x.required=false",
                 "credential.helper=", "credential.helper=h1", "credential.helper=h2"})
    pull.insert(pull.end(), {"-c", c});
  // The runner's own flags go between the subcommand and the caller's arguments. --upload-pack is
  // there because the repository set that program for origin.
  pull.insert(pull.end(), {"pull", "--no-recurse-submodules", "--upload-pack=git-upload-pack", "origin"});
  EXPECT_EQ(argv(2), pull);

  const auto e = env(2);
  auto has = [&](const std::string& kv) { return std::find(e.begin(), e.end(), kv) != e.end(); };
  EXPECT_TRUE(has("GIT_TERMINAL_PROMPT=0"));
  EXPECT_TRUE(has("GIT_ASKPASS=/nonexistent-askpass"));
  EXPECT_TRUE(has("SSH_ASKPASS=/nonexistent-askpass"));
  // No SSH command is configured for the user here, so plain ssh is used, in batch mode so that it
  // can't stop to ask for a password.
  EXPECT_TRUE(has("GIT_SSH_COMMAND=ssh -o BatchMode=yes"));
  EXPECT_TRUE(has("GIT_PAGER=cat"));
  EXPECT_TRUE(has("LC_ALL=C"));
  EXPECT_FALSE(
      std::any_of(e.begin(), e.end(), [](const std::string& kv) { return kv.starts_with("GIT_EXTERNAL_DIFF="); }));
  // Equal numbers mean that git leads a process group of its own, so a signal to the group reaches
  // git's children but not the test.
  std::istringstream ids(pid_line(2));
  std::string pid, pgid;
  ids >> pid >> pgid;
  EXPECT_EQ(pid, pgid);
  EXPECT_FALSE(fs::exists(repo_ / "smudged"));
  EXPECT_FALSE(fs::exists(repo_ / "uploaded"));
}

TEST_F(RecordedGit, ALogReadsNoConfigurationAndTurnsOffDiffPrograms) {
  auto run = git::run_git_with_env(repo_, git::GitPosture::Read, {"log", "--all", "--max-count=1"}, 60, 262'144,
                                   git::Trust::Untrusted);
  ASSERT_TRUE(run) << run.error();
  // One record means the log ran without a configuration read before it. The two diff flags are
  // placed directly after the subcommand.
  ASSERT_EQ(records(), 1);
  Args log = fixed(true);
  log.insert(log.end(), {"log", "--no-ext-diff", "--no-textconv", "--all", "--max-count=1"});
  EXPECT_EQ(argv(0), log);
}

TEST_F(RecordedGit, ATrustedStatusKeepsHooksButStillNeutralisesFilters) {
  git({"config", "filter.x.clean", "touch cleaned"});
  auto run = git::run_git_with_env(repo_, git::GitPosture::Read, {"status"}, 60, 262'144, git::Trust::Trusted);
  ASSERT_TRUE(run) << run.error();
  // Record 0 is the configuration read and record 1 the status. Trust drops the hook settings from
  // the command line, but the repository's filter is still emptied.
  ASSERT_EQ(records(), 2);
  Args status = fixed(false);
  status.insert(status.end(), {"-c", "filter.x.clean=", "-c", "filter.x.required=false", "status"});
  EXPECT_EQ(argv(1), status);
}

TEST_F(RecordedGit, ACallerPairWinsAndAnInvalidFilterNameRunsNothing) {
  auto run = git::run_git_with_env(repo_, git::GitPosture::Read, {"rev-parse", "--show-toplevel"}, 60, 262'144,
                                   git::Trust::Untrusted, {{"GIT_PAGER", "less"}});
  ASSERT_TRUE(run) << run.error();
  // rev-parse needs no configuration read, so its record is number 0. The caller's less replaces
  // the cat that the runner would set.
  const auto e = env(0);
  EXPECT_NE(std::find(e.begin(), e.end(), "GIT_PAGER=less"), e.end());

  git({"config", "filter.a=b.clean", "touch cleaned"});
  auto refused = git::run_git_with_env(repo_, git::GitPosture::Read, {"status"}, 60, 262'144, git::Trust::Untrusted);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Das Repository definiert einen Git-Filter mit ungültigem Namen (a=b). Aus "
            "Sicherheitsgründen wird der Befehl nicht ausgeführt.");
  EXPECT_EQ(records(), 2);  // the toplevel run and the configuration read; status never ran
}

TEST_F(RecordedGit, AWorkTreeOutsideTheFolderIsRefusedAndASubmoduleIsServed) {
  const fs::path outside = home_.root() / "outside";
  fs::create_directories(outside);
  test_support::write_file(outside / "victim.txt", "keep\n");
  // With this setting, add -A would collect the files of the outside folder instead of the
  // repository's own.
  git({"config", "core.worktree", outside.string()});
  auto refused =
      git::run_git_with_env(repo_, git::GitPosture::Commit, {"add", "-A"}, 60, 262'144, git::Trust::Untrusted);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), fmt::format("Das Repository setzt in seiner lokalen Git-Konfiguration core.worktree auf "
                                         "einen Ordner außerhalb des Arbeitsverzeichnisses ({}). Der Befehl wird nicht "
                                         "ausgeführt.",
                                         outside.string()));
  // The last git that ran was the question for the work tree's location, so the refusal came
  // before the command itself.
  Args last = argv(records() - 1);
  EXPECT_NE(std::find(last.begin(), last.end(), "rev-parse"), last.end());  // add never ran
  git({"config", "--unset", "core.worktree"});

  // A submodule's own core.worktree names its own folder.
  const fs::path lib = home_.root() / "lib";
  fs::create_directories(lib);
  git({"init", "-q", "-b", "main"}, lib);
  // The identity is passed along because lib has none configured, and the commit is needed since a
  // submodule has to point at one.
  git({"-c", "user.name=T", "-c", "user.email=t@x", "commit", "-q", "--allow-empty", "-m", "l"}, lib);
  // Git refuses local paths as submodule sources by default, so the set-up allows them for these
  // two commands.
  git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.string(), "sub"});
  git({"-c", "protocol.file.allow=always", "submodule", "absorbgitdirs"});
  auto served = git::run_git_with_env(repo_ / "sub", git::GitPosture::Read, {"status", "--porcelain=v2"}, 60, 262'144,
                                      git::Trust::Untrusted);
  ASSERT_TRUE(served) << served.error();
  // Here the exit code counts as well: the run must be let through and git must also accept the
  // folder.
  EXPECT_EQ(served->code, 0) << served->stderr_text;
}

TEST_F(RecordedGit, RepositoryProgramsStayInertThroughReads) {
  const fs::path marks = home_.root() / "marks";
  fs::create_directories(marks);
  // Each program leaves a file under its own name and then passes its input on through cat. Git
  // would carry on normally if one ran, so the file is what gives it away.
  auto mark = [&](std::string_view name) { return fmt::format("touch {}/{}; cat", marks.string(), name); };
  test_support::write_file(repo_ / ".gitattributes", "*.txt filter=x diff=tc\n");
  test_support::write_file(repo_ / "a.txt", "one\n");
  // The commit comes before the programs are configured, so preparing it leaves no marks.
  git({"add", "-A"});
  git({"commit", "-q", "-m", "first"});
  git({"config", "filter.x.clean", mark("clean")});
  git({"config", "filter.x.smudge", mark("smudge")});
  git({"config", "core.fsmonitor", mark("fsmonitor")});
  git({"config", "diff.tc.textconv", mark("textconv")});
  git({"config", "diff.external", mark("external")});
  test_support::write_file(repo_ / "a.txt", "two\n");
  fs::remove(repo_ / ".git" / "index");  // every file looks changed: git must read them all
  // The filter and the monitor are switched off for this command too, or the set-up would leave
  // the marks the checks look for.
  git({"-c", "filter.x.clean=", "-c", "core.fsmonitor=", "reset", "-q"});

  // Marks aren't removed between checks, so one left by an early command also fails the later
  // ones. The first failure names the command that ran the program.
  auto check = [&](const char* what, base::Result<std::string> r) {
    EXPECT_TRUE(r) << what << ": " << r.error();
    for (auto name : {"clean", "smudge", "fsmonitor", "textconv", "external"})
      EXPECT_FALSE(fs::exists(marks / name)) << what << " ran " << name;
  };
  // The commands differ in what they could start: status has to compare contents and may call the
  // clean filter and the monitor, while the diffs, show and log could also reach textconv and the
  // external diff program.
  check("status", git::git_checked_limited(repo_, git::GitPosture::Read, {"status", "--porcelain=v2"}, 60, 262'144));
  check("diff", git::git_checked_limited(repo_, git::GitPosture::Read, {"diff", "--", "a.txt"}, 60, 262'144));
  check("numstat", git::git_checked_limited(repo_, git::GitPosture::Read, {"diff", "--numstat"}, 60, 262'144));
  check("show", git::git_checked_limited(repo_, git::GitPosture::Read, {"show", "--numstat", "--format=", "HEAD"}, 60,
                                         262'144));
  check("log", git::git_checked_limited(repo_, git::GitPosture::Read, {"log", "--all", "--format=%H"}, 60, 262'144));
}

}  // namespace
