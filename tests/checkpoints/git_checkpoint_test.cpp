/*
 * Checks the checkpoint code from its string helpers outwards: ids become ref names, raw diff and
 * listing text is parsed, and then temporary indexes, path deletion and a snapshot run against
 * real folders. The file system tests share a fixture with a throwaway work tree and a sibling
 * folder that must stay untouched whatever links point at it. Failures are compared by their exact
 * message, which also shows which of several checks came first. The last test sets up a real
 * repository through the shell and depends on the order in which file times are set.
 */
#include "checkpoints/git_checkpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/temp_home.h"
#include "support/files.h"
#include "support/shell.h"

namespace checkpoints {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// Reduces a result to one string, "ok" on success, so a single comparison checks both that a call
// failed and why.
template <class T>
std::string err(const base::Result<T>& r) {
  return r ? std::string("ok") : r.error();
}

// Ids of up to 96 letters, digits, hyphens and underscores are used as they are; others become h
// and 16 hex digits. The hashes are spelled out because they end up in ref names: a changed hash
// would no longer find refs written earlier.
TEST(RefComponent, KnownVectors) {
  const struct {
    std::string id;
    std::string component;
  } cases[] = {
      {"turn_01-A", "turn_01-A"},
      {"a.b", "he61d99190466522c"},
      {"a b", "he63f991904833892"},
      {std::string(96, 'a'), std::string(96, 'a')},
      {std::string(97, 'a'), "he3cadd6384e3832c"},
  };
  for (const auto& c : cases) {
    auto got = ref_component(c.id);
    ASSERT_TRUE(got) << c.id;
    EXPECT_EQ(*got, c.component) << c.id;
  }
  EXPECT_EQ(err(ref_component("")), "Die Checkpoint-Kennung darf nicht leer sein.");
  // Root and subfolder both enter the hash, so two workspaces in one repository get separate refs.
  EXPECT_EQ(workspace_component("/repo", ""), "r9a5779763b131926");
  EXPECT_EQ(workspace_component("/repo", "src"), "re2bf133797aa432c");
}

TEST(TurnRef, ChecksIdsBeforeThePhase) {
  const Repo repo{"/repo", "/repo/src", "src", "/repo/.git/index"};
  // Id and phase are both bad here, so the message tells which check runs first. Phases are
  // case-sensitive: "Start" is unknown.
  EXPECT_EQ(err(turn_ref("", "t", repo, "Start")), "Die Checkpoint-Kennung darf nicht leer sein.");
  EXPECT_EQ(err(turn_ref("s", "", repo, "Start")), "Die Checkpoint-Kennung darf nicht leer sein.");
  EXPECT_EQ(err(turn_ref("s", "t", repo, "Start")), "Unbekannte Checkpoint-Phase: Start");
  EXPECT_EQ(*turn_ref("a.b", "t1", repo, "end"), "refs/zorv/checkpoints/he61d99190466522c/t1/re2bf133797aa432c/end");
  // The closing slash keeps the prefix of s1 from matching the refs of a session such as s10.
  EXPECT_EQ(*session_prefix("s1"), "refs/zorv/checkpoints/s1/");
}

TEST(RawDiff, ParsesPairs) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs, at which a plain literal would end. The third record has
  // no status field and is skipped with its path, while the fourth has an empty one and counts as
  // M. script.sh comes twice and the later record wins, and the last path needs no closing NUL.
  // Six records thus leave four entries.
  const std::string text =
      ":100644 100755 aaa bbb M\0script.sh\0"s
      ":000000 100644 000 ccc A\0new.txt\0"s
      ":100644 100644 aaa bbb\0short.txt\0"s
      "::160000 160000 aaa bbb \0sub\0"s
      ":100644 000000 aaa 000 D\0script.sh\0"s
      ":100644 100644 aaa bbb M\0last"s;
  const RawDiff d = parse_raw_diff(text);
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d.at("script.sh").status, 'D');
  EXPECT_EQ(d.at("script.sh").new_mode, "000000");
  EXPECT_EQ(d.at("new.txt").status, 'A');
  EXPECT_EQ(d.at("new.txt").old_mode, "000000");
  EXPECT_EQ(d.at("sub").status, 'M');
  EXPECT_EQ(d.at("sub").old_mode, "160000");
  EXPECT_EQ(d.at("last").status, 'M');
  EXPECT_FALSE(d.contains("short.txt"));
}

// Refuses empty and absolute paths, "." and ".." as components, and embedded NULs. A leading dot
// in a name is fine. The explicit length of 3 carries the NUL into the string.
TEST(RawDiff, PlainRelativePaths) {
  const struct {
    std::string path;
    bool plain;
  } cases[] = {{"a/b.txt", true}, {".gitignore", true},   {"a/.hidden", true},
               {"", false},       {"/etc/passwd", false}, {"../x", false},
               {"a/../x", false}, {"./x", false},         {std::string("a\0b", 3), false}};
  for (const auto& c : cases) EXPECT_EQ(plain_relative_path(c.path), c.plain) << c.path;
}

TEST(Listing, TimesAndCutLines) {
  EXPECT_EQ(parse_time(" 42 "), 42);
  EXPECT_EQ(parse_time("+7"), 7);
  EXPECT_EQ(parse_time("-3"), -3);
  EXPECT_EQ(parse_time(""), std::nullopt);
  EXPECT_EQ(parse_time("12x"), std::nullopt);
  // Too large for 64 bits, so the answer is nothing rather than a clamped value.
  EXPECT_EQ(parse_time("99999999999999999999"), std::nullopt);

  git::GitRun whole{"a\t1\r\nb\t2\n", "", 0, false};
  EXPECT_EQ(listing_lines(whole), (std::vector<std::string_view>{"a\t1", "b\t2"}));
  // When output was cut, the line before the marker may be incomplete, so it is dropped together
  // with the marker: half a ref name must not pass for a whole one.
  git::GitRun cut{"a\t1\nb\t2\nrefs/zorv/chec\n" + std::string(git::kCutMarker), "", 0, true};
  EXPECT_EQ(listing_lines(cut), (std::vector<std::string_view>{"a\t1", "b\t2"}));
}

TEST(TempIndexes, OnlyThoseOfDeadProcessesGo) {
  base::TempDir dir;
  const pid_t child = ::fork();
  // _exit leaves at once, without running the exit handlers or flushing the buffers copied from
  // the test process.
  if (child == 0) ::_exit(0);
  // A failed fork gives -1, and waitpid(-1) would wait for any child. Once the child has been
  // reaped, its number stands for a process that is gone.
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  const std::string dead = std::to_string(child);
  const std::string self = std::to_string(::getpid());
  for (const std::string& name :
       std::vector<std::string>{"zorv-checkpoint-" + dead + "-3.index", "zorv-checkpoint-" + dead + "-3.index.lock",
                                "zorv-checkpoint-" + self + "-1.index", "zorv-checkpoint-1-x.index", "index"})
    write_file(dir.path() / name, "x");
  remove_stale_temp_indexes(dir.path());
  EXPECT_FALSE(fs::exists(dir.path() / ("zorv-checkpoint-" + dead + "-3.index")));
  EXPECT_FALSE(fs::exists(dir.path() / ("zorv-checkpoint-" + dead + "-3.index.lock")));
  EXPECT_TRUE(fs::exists(dir.path() / ("zorv-checkpoint-" + self + "-1.index")));
  EXPECT_TRUE(fs::exists(dir.path() / "zorv-checkpoint-1-x.index"));
  EXPECT_TRUE(fs::exists(dir.path() / "index"));
  fs::path kept;
  {
    // The inner block ends the object's life before the checks below, since its destructor removes
    // the index and the lock file beside it.
    TempIndex named(Repo{dir.path(), dir.path(), "", dir.path() / "index"});
    kept = named.path();
    EXPECT_EQ(kept.parent_path(), dir.path());
    write_file(kept, "i");
    write_file(kept.string() + ".lock", "l");
  }
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(kept.string() + ".lock"));
}

class WorkTree : public ::testing::Test {
 protected:
  // Declared first because the paths below are built from it, and members are initialised in order
  // of declaration.
  base::TempDir tmp;
  fs::path root = tmp.path() / "repo";
  fs::path outside = tmp.path() / "outside";
  Repo repo{root, root, "", root / ".git/index"};
  void SetUp() override {
    fs::create_directories(root);
    write_file(outside / "new.txt", "outside");
  }
};

// The linked folder makes the path reach a real file outside the root. Both the deletion and the
// check beforehand must treat the link as an obstacle instead of going through it.
TEST_F(WorkTree, DeleteNeverFollowsASwappedParent) {
  fs::create_symlink(outside, root / "sub");
  EXPECT_EQ(err(delete_path(repo, "sub/new.txt", {})), "Eine Datei liegt einem Ordner dieses Pfads im Weg.");
  EXPECT_EQ(read_file(outside / "new.txt"), "outside");
  EXPECT_EQ(err(blocked_target(repo, "sub/new.txt")), "Eine Datei liegt einem Ordner dieses Pfads im Weg.");
}

TEST_F(WorkTree, DeleteRemovesOnlyFoldersTheTurnsMade) {
  write_file(root / "made/deep/x.txt", "x");
  write_file(root / "old/deep/y.txt", "y");
  RawDiff diff;
  diff["made/deep/x.txt"] = {"000000", "100644", 'A'};
  diff["old/deep/y.txt"] = {"000000", "100644", 'A'};
  // This entry alone keeps "old": z.txt is not on disk, so the folder is empty after the deletion,
  // but a file that was there before the turn shows the folder was too.
  diff["old/z.txt"] = {"100644", "100644", 'M'};
  ASSERT_TRUE(delete_path(repo, "made/deep/x.txt", diff));
  EXPECT_FALSE(fs::exists(root / "made"));
  ASSERT_TRUE(delete_path(repo, "old/deep/y.txt", diff));
  EXPECT_FALSE(fs::exists(root / "old/deep"));
  EXPECT_TRUE(fs::exists(root / "old"));
  // A path that is already gone counts as deleted.
  EXPECT_TRUE(delete_path(repo, "gone/already.txt", diff));

  // With a workspace below the repository root, clearing empty folders stops at the workspace
  // folder, even though the diff names only an added file in it.
  const Repo sub{root, root / "w", "w", root / ".git/index"};
  write_file(root / "w/n/f.txt", "f");
  ASSERT_TRUE(delete_path(sub, "w/n/f.txt", {{"w/n/f.txt", {"000000", "100644", 'A'}}}));
  EXPECT_FALSE(fs::exists(root / "w/n"));
  EXPECT_TRUE(fs::exists(root / "w"));

  fs::create_directories(root / "dir");
  EXPECT_EQ(err(delete_path(repo, "dir", {})), "Ein Ordner liegt an dieser Stelle.");
  EXPECT_TRUE(fs::exists(root / "dir"));
  fs::create_symlink(outside / "new.txt", root / "link");
  // A link as the last component is removed itself; its target stays.
  ASSERT_TRUE(delete_path(repo, "link", {}));
  EXPECT_EQ(read_file(outside / "new.txt"), "outside");
}

TEST_F(WorkTree, BlockedTargets) {
  write_file(root / "file", "f");
  fs::create_directories(root / "dir/inner");
  fs::create_symlink(outside / "new.txt", root / "dir/link");
  EXPECT_EQ(err(blocked_target(repo, "file/x")), "Eine Datei liegt einem Ordner dieses Pfads im Weg.");
  EXPECT_EQ(err(blocked_target(repo, "dir/inner")), "Ein Ordner liegt an dieser Stelle.");
  // Only parents may not be links. A link at the target is no obstacle, and neither are parents
  // that do not exist yet.
  EXPECT_TRUE(blocked_target(repo, "dir/link"));
  EXPECT_TRUE(blocked_target(repo, "missing/deeper/x"));
  EXPECT_TRUE(blocked_target(repo, "dir/new.txt"));
}

// The shell's answer to a git command line in `dir`; the checkpoint posture does not allow
// setting a repository up.
std::string sh_git(const fs::path& dir, const std::string& args) {
  // The identity on the command line lets commits work without any user configuration, and stderr
  // is merged in so a failure shows git's reason.
  const std::string line = "git -C '" + dir.string() + "' -c user.name=t -c user.email=t@t " + args + " 2>&1";
  const auto run = test_support::run_shell(line);
  EXPECT_EQ(run.status, 0) << line << "\n" << run.out;
  return run.out;
}

void set_mtime(const fs::path& p, std::time_t secs) {
  const timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// An edit the user's index holds as racily clean (same size, same modification second as the
// index itself) is one git still looks at: so must the snapshot.
TEST_F(WorkTree, SnapshotSeesARacilyCleanEdit) {
  sh_git(root, "init -q");
  // Rewriting the file changes its ctime, which would give the edit away; with this off, size and
  // modification time are all that git's quick check can go by.
  sh_git(root, "config core.trustctime false");
  const std::time_t then = std::time(nullptr) - 100;
  write_file(root / "f.txt", "m1");
  set_mtime(root / "f.txt", then);
  sh_git(root, "add f.txt");
  sh_git(root, "commit -qm m1");
  write_file(root / "f.txt", "m2");
  set_mtime(root / "f.txt", then);
  // Must come after the last git command that writes the index. Equal times make the entry racily
  // clean, so its matching size and time prove nothing and the content has to be read.
  set_mtime(root / ".git/index", then);
  // Without the option, status could refresh the index and write it anew, which would undo the
  // times just set.
  ASSERT_EQ(sh_git(root, "--no-optional-locks status --porcelain"), " M f.txt\n");

  auto snap = snapshot_with(repo, false);
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(sh_git(root, "cat-file -p " + snap->tree + ":f.txt"), "m2");
}

}  // namespace
}  // namespace checkpoints
