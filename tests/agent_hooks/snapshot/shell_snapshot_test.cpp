#include "agent_hooks/shell_snapshot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/temp_home.h"
#include "framework/app.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using test_support::mode_of;
using test_support::read_file;
using test_support::write_file;

// A PATH entry with a blank, so the snapshot must quote it to be read back.
constexpr const char* kPathEntry = "/opt/ambrel test/bin";

std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<fs::path> sorted(std::vector<fs::path> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// Gone, or a zombie nobody has collected yet: either way it runs no more.
bool process_gone(pid_t pid) {
  const auto stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  if (stat.empty()) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

// `prefix` followed by one or more characters of `allowed` and nothing else.
bool named(const fs::path& p, const std::string& prefix, std::string_view allowed, std::string_view suffix = "") {
  const auto name = p.filename().string();
  if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() <= prefix.size() + suffix.size())
    return false;
  const auto middle = std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return middle.find_first_not_of(allowed) == std::string_view::npos;
}

bool manage_snapshot(framework::App& app) {
  return app.states().manage(std::make_shared<agent_hooks::SnapshotState>(), "SnapshotState");
}

// A temporary home whose shells read only the start-up files a case writes.
class ShellHome : public ::testing::Test {
 protected:
  fs::path data() const { return app_.paths().data_dir; }
  fs::path snapshots() const { return data() / "shell-snapshot"; }
  fs::path zdotdirs() const { return data() / "agent-zdotdir"; }
  fs::path home() const { return home_.home(); }

  base::TempHome home_;
  test_support::ScopedEnv zdotdir_{"ZDOTDIR", nullptr}, bash_env_{"BASH_ENV", nullptr}, env_{"ENV", nullptr};
  framework::App app_{framework::AppPaths::from_environment(), nullptr};
  bool managed_ = manage_snapshot(app_);
};

struct ShellCase {
  const char* name;
  const char* shell;
  const char* startup_file;
  const char* source_it;  // runs the snapshot ($1) in a shell that reads no start-up file
};
void PrintTo(const ShellCase& c, std::ostream* os) { *os << c.name; }

// Each start-up file ends the shell with status 1: a written snapshot counts all the same.
constexpr const char* kDefinitions =
    "ambrel_fn() { echo fn-ran; }\n"
    "alias ll='ls -l'\n"
    "export PATH=\"/opt/ambrel test/bin:$PATH\"\n"
    "echo run >> \"$HOME/runs\"\n"
    "trap 'exit 1' EXIT\n";

class Snapshots : public ShellHome, public ::testing::WithParamInterface<ShellCase> {};

TEST_P(Snapshots, HoldTheFunctionsAliasesAndPathOfTheLoginShellOncePerRun) {
  const auto& c = GetParam();
  write_file(home() / c.startup_file, kDefinitions);
  write_file(snapshots() / "bash-1700000000.sh", "old");
  write_file(snapshots() / "zsh-1.sh", "old");
  write_file(snapshots() / "notes.txt", "kept");

  auto made = agent_hooks::snapshot_for(app_, c.shell);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->parent_path(), snapshots());
  EXPECT_TRUE(named(*made, std::string(c.name) + "-", "0123456789", ".sh")) << *made;
  EXPECT_EQ(entries(snapshots()), sorted({made->filename(), "notes.txt"}));
  EXPECT_EQ(mode_of(*made), 0600u);

  const auto text = read_file(*made);
  EXPECT_NE(text.find("ambrel_fn"), std::string::npos) << text;
  EXPECT_NE(text.find("ls -l"), std::string::npos) << text;
  const auto sourced = test_support::shell_output(std::string(c.source_it) + " " + made->native());
  EXPECT_NE(sourced.find("fn-ran\n"), std::string::npos) << sourced;
  EXPECT_NE(sourced.find("ls -l"), std::string::npos) << sourced;
  EXPECT_NE(sourced.find(std::string("PATH=") + kPathEntry + ":"), std::string::npos) << sourced;

  // Later calls hand out the same file without another shell.
  EXPECT_EQ(agent_hooks::snapshot_for(app_, c.shell), made);
  EXPECT_EQ(agent_hooks::snapshot_for(app_, "/bin/bash"), made);
  EXPECT_EQ(read_file(home() / "runs"), "run\n");
}

INSTANTIATE_TEST_SUITE_P(
    RealShells, Snapshots,
    ::testing::Values(ShellCase{"bash", "bash", ".bash_profile",
                                "bash --noprofile --norc -c '. \"$1\"; ambrel_fn; alias ll; echo \"PATH=$PATH\"' _"},
                      // zsh's own default aliases (run-help) would turn the dumped function of that name
                      // into a parse error while sourcing; the reader clears them first.
                      ShellCase{"zsh", "/usr/bin/zsh", ".zshrc",
                                "zsh -f -c 'unalias -m \"*\"; . \"$1\"; ambrel_fn; alias ll; echo \"PATH=$PATH\"' _"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ShellHome, AHangingStartUpGivesNoSnapshotAndItsGroupIsKilled) {
  write_file(home() / ".bash_profile", "sleep 1000 & echo $! > \"$HOME/sleeper\"\nwait\n");

  EXPECT_FALSE(agent_hooks::snapshot_for(app_, "/bin/bash"));
  const auto sleeper = std::atoi(read_file(home() / "sleeper").c_str());
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(process_gone(sleeper));
  EXPECT_TRUE(entries(snapshots()).empty());

  ::unlink((home() / ".bash_profile").c_str());
  EXPECT_FALSE(agent_hooks::snapshot_for(app_, "/bin/bash")) << "one try per run";
}

TEST_F(ShellHome, AnEmptyDumpIsRemovedAndGivesNoSnapshot) {
  write_file(home() / ".bash_profile", ": > \"$ZORV_SNAPSHOT_FILE\"\nexit 0\n");
  EXPECT_FALSE(agent_hooks::snapshot_for(app_, "bash"));
  EXPECT_TRUE(entries(snapshots()).empty());
}

TEST_F(ShellHome, ADeletedSnapshotIsNotMadeAgainInTheSameRun) {
  write_file(home() / ".bash_profile", kDefinitions);
  auto made = agent_hooks::snapshot_for(app_, "bash");
  ASSERT_TRUE(made);
  fs::remove(*made);
  EXPECT_FALSE(agent_hooks::snapshot_for(app_, "bash"));
  EXPECT_FALSE(agent_hooks::snapshot_for(app_, "zsh"));
  EXPECT_TRUE(entries(snapshots()).empty());
  EXPECT_EQ(read_file(home() / "runs"), "run\n");
}

// The snapshot belongs to the application that made it: another one in the process makes its
// own in its own data folder, and a first one without a usable shell does not close the other.
TEST_F(ShellHome, EachApplicationMakesItsOwnSnapshot) {
  write_file(home() / ".bash_profile", kDefinitions);
  framework::AppPaths other_paths = app_.paths();
  other_paths.data_dir = home() / "other-data";
  framework::App other(other_paths, nullptr);
  manage_snapshot(other);

  EXPECT_FALSE(agent_hooks::snapshot_for(app_, "/bin/sh"));
  const auto made = agent_hooks::snapshot_for(other, "bash");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->parent_path(), other_paths.data_dir / "shell-snapshot");
  EXPECT_FALSE(agent_hooks::snapshot_for(app_, "bash")) << "its own run decided already";
}

// First calls that make no snapshot, and keep the run from making one later.
class NoSnapshot : public ShellHome, public ::testing::WithParamInterface<const char*> {};

TEST_P(NoSnapshot, TheFirstShellDecidesForTheWholeRun) {
  write_file(home() / ".bash_profile", kDefinitions);
  write_file(home() / ".profile", kDefinitions);
  EXPECT_FALSE(agent_hooks::snapshot_for(app_, GetParam()));
  EXPECT_FALSE(agent_hooks::snapshot_for(app_, "/bin/bash"));
  EXPECT_FALSE(fs::exists(home() / "runs")) << "no shell ran";
}

INSTANTIATE_TEST_SUITE_P(Shells, NoSnapshot, ::testing::Values("/bin/sh", "/usr/bin/dash", "fish", "/bin/"));

TEST_F(ShellHome, AShellThatCannotStartGivesNoSnapshot) {
  write_file(home() / ".bash_profile", kDefinitions);
  EXPECT_FALSE(agent_hooks::snapshot_for(app_, "/nonexistent/bash"));
  EXPECT_FALSE(agent_hooks::snapshot_for(app_, "/bin/bash"));
  EXPECT_TRUE(entries(snapshots()).empty());
  EXPECT_FALSE(fs::exists(home() / "runs"));
}

TEST(ShellKinds, ByTheBaseNameExactly) {
  using agent_hooks::ShellKind;
  const std::pair<const char*, ShellKind> table[] = {
      {"zsh", ShellKind::Zsh},          {"/usr/bin/zsh", ShellKind::Zsh},      {"C:\\tools\\bash", ShellKind::Bash},
      {"/bin/sh", ShellKind::PosixSh},  {"/usr/bin/dash", ShellKind::PosixSh}, {"/bin/", ShellKind::Other},
      {"/bin/Bash", ShellKind::Other},  {"/usr/bin/fish", ShellKind::Other},   {"", ShellKind::Other},
      {"/bin/bash5", ShellKind::Other},
  };
  for (const auto& [shell, kind] : table) EXPECT_EQ(agent_hooks::shell_kind(shell), kind) << shell;
}

// The empty start-up folder.

void expect_private_empty(const fs::path& dir) {
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir))) << dir;
  EXPECT_EQ(mode_of(dir), 0700u) << dir;
  EXPECT_TRUE(entries(dir).empty()) << dir;
}

TEST_F(ShellHome, TheEmptyFolderIsMadePrivate) {
  const auto dir = agent_hooks::empty_zdotdir(app_);
  EXPECT_EQ(dir, zdotdirs() / "empty");
  expect_private_empty(dir);
}

TEST_F(ShellHome, AStartUpFileInTheEmptyFolderIsRemoved) {
  write_file(zdotdirs() / "empty" / ".zshrc", "echo hi\n");
  fs::permissions(zdotdirs() / "empty", fs::perms(0755));
  const auto dir = agent_hooks::empty_zdotdir(app_);
  EXPECT_EQ(dir, zdotdirs() / "empty");
  expect_private_empty(dir);
}

TEST_F(ShellHome, ALinkNamedEmptyIsReplacedByAFolder) {
  write_file(home() / "elsewhere" / ".zshrc", "echo hi\n");
  fs::create_directories(zdotdirs());
  fs::create_directory_symlink(home() / "elsewhere", zdotdirs() / "empty");
  const auto dir = agent_hooks::empty_zdotdir(app_);
  EXPECT_EQ(dir, zdotdirs() / "empty");
  expect_private_empty(dir);
  EXPECT_EQ(read_file(home() / "elsewhere" / ".zshrc"), "echo hi\n");
}

TEST_F(ShellHome, FallbackFoldersOfEarlierCallsAreSwept) {
  write_file(zdotdirs() / "empty-0123456789abcdef0123456789abcdef" / ".zshrc", "old");
  write_file(zdotdirs() / "empty-file", "old");
  write_file(zdotdirs() / "other" / "x", "kept");
  const auto dir = agent_hooks::empty_zdotdir(app_);
  EXPECT_EQ(dir, zdotdirs() / "empty");
  EXPECT_EQ(entries(zdotdirs()), (std::vector<fs::path>{"empty", "other"}));
}

TEST_F(ShellHome, AnEmptyFolderOfAnotherUserIsLeftForAFreshOne) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "skipped: only root can give the folder to another user\n");
    std::_Exit(77);
  }
  fs::create_directories(zdotdirs() / "empty");
  ASSERT_EQ(::chown((zdotdirs() / "empty").c_str(), 65534, 65534), 0);
  const auto dir = agent_hooks::empty_zdotdir(app_);
  EXPECT_TRUE(named(dir, "empty-", "0123456789abcdef")) << dir;
  EXPECT_EQ(dir.filename().string().size(), 6u + 32u);
  EXPECT_EQ(dir.parent_path(), zdotdirs());
  expect_private_empty(dir);
  EXPECT_TRUE(fs::is_directory(zdotdirs() / "empty"));
}

TEST_F(ShellHome, ALinkedAppDataFolderIsNotUsed) {
  fs::create_directories(home() / "real-data");
  fs::create_directories(data().parent_path());
  fs::create_directory_symlink(home() / "real-data", data());
  const auto runtime = app_.paths().runtime_dir;
  const auto name = "zorv-zdotdir-" + std::to_string(::getpid());
  write_file(runtime / (name + "-0123456789abcdef0123456789abcdef") / ".zshrc", "old");
  write_file(runtime / "zorv-zdotdir-1" / "x", "another process's");

  const auto dir = agent_hooks::empty_zdotdir(app_);
  EXPECT_EQ(dir, runtime / name);
  expect_private_empty(dir);
  EXPECT_EQ(entries(runtime), sorted({name, "zorv-zdotdir-1"}));

  write_file(home() / ".bash_profile", kDefinitions);
  EXPECT_FALSE(agent_hooks::snapshot_for(app_, "bash"));
  EXPECT_TRUE(entries(home() / "real-data").empty());
}

}  // namespace
