// Repository scopes against real git: the mapping must land where git itself puts the common git
// folder, and must refuse the layouts that are no repository of the folder.
#include "assistant_memory/internal/repo_scope.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/temp_home.h"
#include "base/trim.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using assistant_memory::memory_scope_folders;
using test_support::have_tool;
using test_support::run_shell;
using test_support::ScopedEnv;
using test_support::write_file;

// Single quotes keep the shell from expanding the path; a path holding a single quote itself would
// end the quoting early.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Every setting git needs is given on the command line, so the tests do not hang on a user's
// configuration: an identity for commits, a fixed branch name, and leave to clone from a local
// path, which newer git refuses for submodules by default.
void git(const fs::path& dir, const std::string& args) {
  auto run = run_shell("cd " + quoted(dir) +
                       " && git -c user.name=t -c user.email=t@t -c init.defaultBranch=main "
                       "-c protocol.file.allow=always " +
                       args + " >/dev/null 2>&1");
  // ASSERT returns from this helper alone, which is why it must be void; the calling test goes on
  // after a failure.
  ASSERT_EQ(run.status, 0) << "git " << args << " in " << dir;
}

// What git answers for the common git folder of `dir`.
std::string git_common_dir(const fs::path& dir) {
  // Without the absolute format git may answer with a relative path such as ".git", which could
  // not be compared with a scope.
  auto run = run_shell("cd " + quoted(dir) + " && git rev-parse --path-format=absolute --git-common-dir 2>/dev/null");
  EXPECT_EQ(run.status, 0) << dir;
  while (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
  return run.out;
}

// One folder with the repository mapping switched on: the result is either one "git:" entry or the
// same folder again.
std::vector<fs::path> scope_of(const fs::path& dir) { return memory_scope_folders({dir}, true); }

// A folder given as the workspace that maps to no repository keeps its list.
void expect_no_repository(const fs::path& dir) { EXPECT_EQ(scope_of(dir), std::vector<fs::path>{dir}) << dir; }

// Takes git's own answer as the expected value instead of a path written by hand, so worktrees and
// submodules need no special case here. The empty check stops a failed git call from being
// compared as a bare "git:".
void expect_git_scope(const fs::path& dir) {
  const auto want = git_common_dir(dir);
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(scope_of(dir), std::vector<fs::path>{fs::path("git:" + want)}) << dir;
}

// Gives each test a temporary root with its own HOME below it. The home folder gets special
// treatment in the mapping, so the real one must not play a part.
class RepoScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (!have_tool("git")) GTEST_SKIP() << "git missing";
    // The root is resolved first because git reports resolved paths; a temporary folder reached
    // through a link would otherwise differ from git's answer in its text alone.
    root_ = assistant_memory::canonical(tmp_.path());
    home_.set((root_ / "home").string());
    fs::create_directories(root_ / "home");
  }

  fs::path make_repo(const std::string& name) {
    const auto dir = root_ / name;
    fs::create_directories(dir);
    git(dir, "init -q");
    // The empty commit gives the branch something to point at: a worktree or a submodule cannot be
    // checked out of a repository without commits.
    git(dir, "commit -q --allow-empty -m first");
    return dir;
  }

  base::TempDir tmp_;
  fs::path root_;
  ScopedEnv home_{"HOME"};
};

TEST_F(RepoScopeTest, CheckoutTopAndDeepFolderMatchGit) {
  const auto repo = make_repo("repo");
  expect_git_scope(repo);
  fs::path deep = repo;
  // With 63 levels below it, the top is the 64th folder looked at when the deepest one counts as
  // the first. That is the last one the walk reaches.
  for (int i = 0; i < 63; ++i) deep /= "d";
  fs::create_directories(deep);
  expect_git_scope(deep);
  EXPECT_EQ(scope_of(deep), scope_of(repo));
  // One level further the top is the 65th folder: beyond the walk.
  fs::create_directories(deep / "d");
  expect_no_repository(deep / "d");
}

TEST_F(RepoScopeTest, LinkedWorktreeSharesTheMainCheckoutsScope) {
  const auto repo = make_repo("repo");
  // The worktree's ".git" is a file naming a folder below the main checkout's ".git/worktrees",
  // and that folder's commondir leads back to the shared one.
  git(repo, "worktree add -q -b side " + quoted(root_ / "side"));
  expect_git_scope(root_ / "side");
  fs::create_directories(root_ / "side" / "sub");
  EXPECT_EQ(scope_of(root_ / "side" / "sub"), scope_of(repo));
}

TEST_F(RepoScopeTest, SubmoduleMapsToItsOwnGitFolder) {
  make_repo("lib");
  const auto repo = make_repo("repo");
  // Git keeps the submodule's data in a folder of its own below the outer repository's
  // ".git/modules", so the two scopes must differ although one checkout lies inside the other.
  git(repo, "submodule add -q " + quoted(root_ / "lib") + " lib");
  expect_git_scope(repo / "lib");
  EXPECT_NE(scope_of(repo / "lib"), scope_of(repo));
}

TEST_F(RepoScopeTest, FlagOffAndOnlyTheFirstNonEmptyFolderCount) {
  const auto repo = make_repo("repo");
  fs::create_directories(root_ / "plain");
  EXPECT_EQ(memory_scope_folders({repo}, false), std::vector<fs::path>{repo});
  // The first folder lies in no repository, so the second is not asked although it is one, and the
  // whole list comes back unchanged.
  const std::vector<fs::path> later{root_ / "plain", repo};
  EXPECT_EQ(memory_scope_folders(later, true), later);
  const std::vector<fs::path> empty_first{"", repo};
  // An empty entry is passed over and does not count as the first folder. The result is the single
  // repository entry, not the list with one element exchanged.
  EXPECT_EQ(memory_scope_folders(empty_first, true), std::vector<fs::path>{fs::path("git:" + git_common_dir(repo))});
  const std::vector<fs::path> all_empty{"", ""};
  EXPECT_EQ(memory_scope_folders(all_empty, true), all_empty);
  // The first of the 101 folders is a repository, yet a list this long comes back as it was given.
  std::vector<fs::path> too_many(101, repo);
  EXPECT_EQ(memory_scope_folders(too_many, true), too_many);
}

TEST_F(RepoScopeTest, LinkedDotGitIsNoRepository) {
  const auto repo = make_repo("repo");
  fs::create_directories(root_ / "ws");
  // The link leads to a complete git folder, so it is refused for being a link and not for
  // anything it lacks.
  fs::create_directory_symlink(repo / ".git", root_ / "ws" / ".git");
  expect_no_repository(root_ / "ws");
}

TEST_F(RepoScopeTest, GitFolderWithoutObjectsStopsTheWalk) {
  const auto repo = make_repo("repo");
  // The broken folder lies inside a working repository. If the walk went on past a ".git" that
  // lacks one of these parts, it would reach the outer repository and the folder would be filed
  // under that.
  for (const char* missing : {"objects", "HEAD"}) {
    const auto ws = repo / (std::string("ws-") + missing);
    fs::create_directories(ws / ".git");
    git(ws, "init -q");
    fs::remove_all(ws / ".git" / missing);
    expect_no_repository(ws);
  }
}

TEST_F(RepoScopeTest, OversizedGitFileIsNoRepository) {
  const auto repo = make_repo("repo");
  git(repo, "worktree add -q -b side " + quoted(root_ / "side"));
  const auto line = test_support::read_file(root_ / "side" / ".git");
  // Padding after the gitdir line keeps its meaning; only the size changes.
  auto padded = [&](std::size_t size) { return line + std::string(size - line.size(), '\n'); };
  // 4,096 bytes are still read and one more is too many; the same limit is checked directly on
  // read_small further down.
  write_file(root_ / "side" / ".git", padded(4096));
  expect_git_scope(root_ / "side");
  write_file(root_ / "side" / ".git", padded(4097));
  expect_no_repository(root_ / "side");
}

TEST_F(RepoScopeTest, GitFileTakesItsFirstGitdirLine) {
  const auto repo = make_repo("repo");
  git(repo, "worktree add -q -b side " + quoted(root_ / "side"));
  auto line = test_support::read_file(root_ / "side" / ".git");
  // The text between the first colon and the end of that line, still with its leading space, which
  // the trimming below takes off.
  const auto value = line.substr(line.find(':') + 1, line.find('\n') - line.find(':') - 1);
  // A line of another kind is skipped, blanks around the key and the value and a carriage return
  // at the end do no harm, and the second gitdir line is ignored.
  write_file(root_ / "side" / ".git",
             "junk\r\n  gitdir:  " + std::string(base::trim_ascii_space(value)) + "  \r\ngitdir: /nowhere\n");
  EXPECT_EQ(scope_of(root_ / "side"), scope_of(repo));
  // The first gitdir line decides even when it leads nowhere; the good line after it is not tried.
  write_file(root_ / "side" / ".git", "gitdir: /nowhere\n" + line);
  expect_no_repository(root_ / "side");
  // An empty value also counts as the first line, so the search does not go on to the good one.
  write_file(root_ / "side" / ".git", "gitdir:   \n" + line);
  expect_no_repository(root_ / "side");
}

TEST_F(RepoScopeTest, HomeRepositoryCountsOnlyForTheHomeFolderItself) {
  const auto home = root_ / "home";
  // A home folder kept under git would otherwise draw every project below it into one shared
  // scope.
  git(home, "init -q");
  fs::create_directories(home / "project");
  expect_no_repository(home / "project");
  expect_git_scope(home);
}

TEST_F(RepoScopeTest, CraftedCommondirCannotBorrowAnotherRepository) {
  const auto victim = make_repo("victim");
  // A git folder of the workspace's own that claims the victim as its common folder and points
  // back at the workspace: git would accept it, the scope must not.
  const auto ws = root_ / "ws";
  // The gitdir value is relative and is taken from the folder that holds the ".git" file, so it
  // means ws/fake.
  fs::create_directories(ws / "fake");
  write_file(ws / ".git", "gitdir: fake\n");
  write_file(ws / "fake" / "commondir", (victim / ".git").string() + "\n");
  write_file(ws / "fake" / "gitdir", (ws / ".git").string() + "\n");
  write_file(ws / "fake" / "HEAD", "ref: refs/heads/main\n");
  expect_no_repository(ws);

  // The same files where git puts a linked worktree's git folder do lead to the repository.
  const auto real = victim / ".git" / "worktrees" / "ws";
  fs::create_directories(real);
  write_file(ws / ".git", "gitdir: " + real.string() + "\n");
  // Two steps up from .git/worktrees/ws is the repository's ".git". What differs from the refused
  // layout is where the git folder lies, and placing it there takes write access to the repository
  // itself.
  write_file(real / "commondir", "../..\n");
  write_file(real / "gitdir", (ws / ".git").string() + "\n");
  write_file(real / "HEAD", "ref: refs/heads/main\n");
  EXPECT_EQ(scope_of(ws), std::vector<fs::path>{fs::path("git:" + git_common_dir(victim))});
}

TEST_F(RepoScopeTest, GitdirPointingAtAnotherWorktreeIsNoRepository) {
  const auto repo = make_repo("repo");
  git(repo, "worktree add -q -b one " + quoted(root_ / "one"));
  fs::create_directories(root_ / "two");
  // The copied file leads to a real worktree folder, but that folder's gitdir file names one/.git
  // and not two/.git, so the way back does not fit.
  write_file(root_ / "two" / ".git", test_support::read_file(root_ / "one" / ".git"));
  expect_no_repository(root_ / "two");
}

TEST_F(RepoScopeTest, SeparateGitFolderNeedsItsConfigToNameTheFolder) {
  const auto repo = make_repo("repo");
  const auto ws = root_ / "ws";
  fs::create_directories(ws);
  write_file(ws / ".git", "gitdir: " + (repo / ".git").string() + "\n");
  expect_no_repository(ws);  // the repository's ".git" belongs to its own checkout

  const auto sep = root_ / "sep";
  fs::create_directories(sep / "work");
  // Git leaves a ".git" file in work that names the store, a git folder that is neither called
  // ".git" nor lies below a worktrees folder.
  git(sep, "init -q --separate-git-dir " + quoted(sep / "store") + " work");
  auto config = test_support::read_file(sep / "store" / "config");
  // The added section names the folder relative to the store, so "../work" means sep/work. Its
  // mixed case, quotes and trailing comment are forms git accepts as well.
  write_file(sep / "store" / "config", config + "[Core]\n\tWorkTree = \"../work\" ; kept\n");
  EXPECT_EQ(scope_of(sep / "work"), std::vector<fs::path>{fs::path("git:" + (sep / "store").string())});
}

// Calls own_git_dir directly on plain folders, without git. A git folder belongs to a folder
// either because it is that folder's ".git" or because its config names the folder as the
// worktree.
TEST(OwnGitDirTest, CoreWorktreeRules) {
  base::TempDir tmp;
  const auto root = assistant_memory::canonical(tmp.path());
  fs::create_directories(root / "work");
  fs::create_directories(root / "store");
  struct Case {
    const char* config;
    bool belongs;
  };
  // Relative values are taken from the store, so "../work" is the right folder. Section and key
  // ignore case, the last worktree value wins, and a value counts only below a plain core section:
  // not below another section, nor below core with a subsection name. For example "../other"
  // followed by "../work" belongs, and the reverse order does not.
  const Case cases[] = {
      {"[core]\n\tworktree = ../work\n", true},
      {"[Core]\n\tWorkTree = \"../work\"\n", true},
      {"[core]\r\n\tworktree = \"../work\r\n", true},
      {"[core]\n\tworktree = ../work ; comment\n", true},
      {"[core]\n\tworktree = ../work# comment\n", true},
      {"[core]\n\tworktree = ../other\n\tworktree = ../work\n", true},
      {"[core]\n\tworktree = ../work\n\tworktree = ../other\n", false},
      {"[user]\n\tworktree = ../work\n", false},
      {"[core]\n[user]\n\tworktree = ../work\n", false},
      {"[core \"x\"]\n\tworktree = ../work\n", false},
      {"[core]\n\tworktree =\n", false},
      {"[core]\n\tworktree = ../work/\n", true},
      {"", false},
  };
  for (const auto& c : cases) {
    // One config file is rewritten for each case, so a result kept from an earlier read would show
    // up as a wrong answer in a later case.
    write_file(root / "store" / "config", c.config);
    EXPECT_EQ(assistant_memory::own_git_dir(root / "work", root / "store").has_value(), c.belongs) << c.config;
  }
  // A missing config file gives the same answer as an empty one.
  fs::remove(root / "store" / "config");
  EXPECT_FALSE(assistant_memory::own_git_dir(root / "work", root / "store"));
  fs::create_directories(root / "work" / ".git");
  // The "." and the trailing slash do not hide that the git folder lies directly in this folder,
  // and the answer is the plain path.
  EXPECT_EQ(assistant_memory::own_git_dir(root / "work" / "." / "", root / "work" / ".git"), root / "work" / ".git");
  // A real ".git" folder belongs to the folder around it; asked for a neighbour, the answer is no.
  EXPECT_FALSE(assistant_memory::own_git_dir(root / "store", root / "work" / ".git"));
}

// No value stands for every reason a file cannot be used: too large, not UTF-8, missing, or a
// folder.
TEST(ReadSmallTest, SizeAndEncoding) {
  base::TempDir tmp;
  const auto f = tmp.path() / "f";
  write_file(f, std::string(4096, 'a'));
  EXPECT_EQ(assistant_memory::read_small(f), std::string(4096, 'a'));
  write_file(f, std::string(4097, 'a'));
  EXPECT_FALSE(assistant_memory::read_small(f));
  // The last byte opens a two-byte character whose second byte is missing, so the text is not
  // valid UTF-8.
  write_file(f, "caf\xc3");
  EXPECT_FALSE(assistant_memory::read_small(f));
  EXPECT_FALSE(assistant_memory::read_small(tmp.path() / "missing"));
  EXPECT_FALSE(assistant_memory::read_small(tmp.path()));
}

TEST(CanonicalTest, ResolvesLinksOrKeepsThePath) {
  base::TempDir tmp;
  const auto root = assistant_memory::canonical(tmp.path());
  fs::create_directories(root / "a");
  fs::create_directory_symlink(root / "a", root / "l");
  // The link in the middle is followed before ".." is applied: l leads to a, whose parent is the
  // root, and the last l leads to a again.
  EXPECT_EQ(assistant_memory::canonical(root / "l" / ".." / "l"), root / "a");
  // What cannot be resolved comes back exactly as given, with its ".." still in place and not
  // shortened to the root.
  EXPECT_EQ(assistant_memory::canonical(root / "missing" / ".."), root / "missing" / "..");
}

}  // namespace
