// Removing trees beneath a folder descriptor on real files: links go themselves, their targets stay.
#include "base/remove_tree.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/temp_home.h"
#include "base/unique_fd.h"

namespace {

namespace fs = std::filesystem;

// The temporary stream is closed at the end of the statement, so the text is in the file when this
// returns.
void write_file(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// lstat looks at the entry itself, so a dangling link counts as present. A check that follows
// links would report it as gone.
bool present(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Each test removes things below `work`, while `outside` lies beside it as the target of links. A
// removal that followed a link would destroy keep.txt, which expect_outside_intact would notice.
class RemoveTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_.path() / "work");
    fs::create_directory(dir_.path() / "outside");
    write_file(dir_.path() / "outside" / "keep.txt", "keep");
    work_.reset(::open((dir_.path() / "work").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A fatal failure in SetUp keeps the test body from running with an invalid descriptor.
    ASSERT_TRUE(work_);
  }
  fs::path work() const { return dir_.path() / "work"; }
  fs::path outside() const { return dir_.path() / "outside"; }
  void expect_outside_intact() const {
    EXPECT_TRUE(fs::is_directory(outside()));
    std::ifstream in(outside() / "keep.txt");
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "keep");
  }

  base::TempDir dir_;
  // Declared after dir_, so the descriptor is closed before the temporary folder object is
  // destroyed.
  base::UniqueFd work_;
};

// The tree holds a link to a folder, a link to a file and a link to nothing, at different depths.
// The links must go and their targets must stay.
TEST_F(RemoveTreeTest, NestedFoldersGoAndLinksInsideGoThemselves) {
  fs::create_directories(work() / "top" / "a" / "b" / "c");
  write_file(work() / "top" / "one.txt", "1");
  write_file(work() / "top" / "a" / "b" / "two.txt", "2");
  fs::create_directory_symlink(outside(), work() / "top" / "a" / "to-outside");
  fs::create_symlink(outside() / "keep.txt", work() / "top" / "a" / "b" / "c" / "to-file");
  fs::create_symlink(work() / "missing", work() / "top" / "dangling");
  write_file(work() / "beside.txt", "beside");

  ASSERT_TRUE(base::remove_tree_at(work_.get(), "top"));
  EXPECT_FALSE(present(work() / "top"));
  EXPECT_TRUE(present(work() / "beside.txt"));
  expect_outside_intact();
}

TEST_F(RemoveTreeTest, AnEntryInTheTopsPlaceGoesItself) {
  // One name, `top`, is reused for each kind of entry, so a row can be made only if the one before
  // it was removed.
  struct Case {
    const char* label;
    void (*make)(const fs::path& at, const fs::path& outside);
  } cases[] = {
      {"link to a folder", [](const fs::path& at, const fs::path& o) { fs::create_directory_symlink(o, at); }},
      {"link to a file", [](const fs::path& at, const fs::path& o) { fs::create_symlink(o / "keep.txt", at); }},
      {"dangling link", [](const fs::path& at, const fs::path& o) { fs::create_symlink(o / "none", at); }},
      {"plain file", [](const fs::path& at, const fs::path&) { write_file(at, "x"); }},
      {"fifo", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.make(work() / "top", outside());
    const auto removed = base::remove_tree_at(work_.get(), "top");
    // The error may be read only when there is one, hence the check inside the message.
    EXPECT_TRUE(removed) << (removed ? "" : removed.error().text());
    EXPECT_FALSE(present(work() / "top"));
    expect_outside_intact();
  }
}

TEST_F(RemoveTreeTest, NothingThereIsNoFailure) {
  EXPECT_TRUE(base::remove_tree_at(work_.get(), "absent"));
  // With an absolute path the descriptor argument is ignored. Here the parent is missing too, and
  // that is no failure either.
  EXPECT_TRUE(base::remove_tree_at(AT_FDCWD, (work() / "absent" / "deeper").c_str()));
}

// The path form reaches the parent through links on the way, and removes only below it.
TEST_F(RemoveTreeTest, ThePathFormRemovesBelowTheNamedParent) {
  fs::create_directories(work() / "top" / "a");
  fs::create_directory_symlink(outside(), work() / "top" / "a" / "to-outside");
  fs::create_directory_symlink(work(), dir_.path() / "linked-work");
  // The link stands in the parent's place, so it is followed and stays.
  ASSERT_TRUE(base::remove_tree(dir_.path() / "linked-work" / "top"));
  EXPECT_FALSE(present(work() / "top"));
  EXPECT_TRUE(fs::is_symlink(dir_.path() / "linked-work"));
  expect_outside_intact();

  // Now the link stands in the place of the tree itself, so only the link goes and the folder
  // behind it is left alone.
  fs::create_directory_symlink(outside(), work() / "top");
  ASSERT_TRUE(base::remove_tree(work() / "top"));
  EXPECT_FALSE(present(work() / "top"));
  expect_outside_intact();
  EXPECT_TRUE(base::remove_tree(work() / "absent" / "top"));
}

// 100 folders with 99 files each make 100 + 9900 = 10,000 entries below `top`. Each descriptor is
// closed at the end of its round, so the test does not run into the limit of open files.
TEST_F(RemoveTreeTest, TenThousandEntriesGo) {
  for (int folder = 0; folder < 100; ++folder) {
    const fs::path sub = work() / "top" / std::to_string(folder);
    fs::create_directories(sub);
    for (int file = 0; file < 99; ++file) {
      const base::UniqueFd fd(::open((sub / std::to_string(file)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      ASSERT_TRUE(fd);
    }
  }
  ASSERT_TRUE(base::remove_tree_at(work_.get(), "top"));
  EXPECT_FALSE(present(work() / "top"));
}

// Builds `depth` nested folders below work/top, each named "d".
void make_chain(int top_fd, int depth) {
  // Folders are made and opened relative to the last descriptor, so the whole path may grow longer
  // than the system accepts in one call.
  ASSERT_EQ(::mkdirat(top_fd, "top", 0700), 0);
  base::UniqueFd current(::openat(top_fd, "top", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int level = 0; level < depth; ++level) {
    ASSERT_EQ(::mkdirat(current.get(), "d", 0700), 0);
    // The new folder is opened before reset closes the old descriptor, which the call still needs.
    current.reset(::openat(current.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(current);
  }
  ASSERT_EQ(::mkdirat(current.get(), "leaf", 0700), 0);
}

TEST_F(RemoveTreeTest, DepthUpToTheCapGoesAndDeeperIsRefused) {
  // If the cap were 3, this would build top/d/d/leaf, with the leaf three levels below `top`. The
  // second chain has one more `d`, so its leaf lies one level too deep.
  make_chain(work_.get(), base::kRemoveTreeMaxDepth - 1);  // the leaf sits at the cap
  ASSERT_TRUE(base::remove_tree_at(work_.get(), "top"));
  EXPECT_FALSE(present(work() / "top"));

  make_chain(work_.get(), base::kRemoveTreeMaxDepth);
  const auto refused = base::remove_tree_at(work_.get(), "top");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_code, ENAMETOOLONG);
  // A refusal must not count as a removal: `top` still has to be there.
  EXPECT_TRUE(present(work() / "top"));
}

// A folder the user may not write to keeps its content, and the error says why. Root passes every
// permission check, so the removal runs in a child that takes on an ordinary account.
TEST_F(RemoveTreeTest, AFolderWithoutWritePermissionFails) {
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (uid == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no ordinary account to run as";
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
    // Lets the other account pass through the temporary folder without listing it. `work` itself
    // is handed over so that the child can create its tree there.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
    ASSERT_EQ(::chown(work().c_str(), uid, gid), 0);
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports by exit code and leaves with _exit, because a failed assertion would only
  // return into its copy of the test run, and a normal return would also run the destructor of the
  // temporary folder. The group is changed before the user, since without root the process could
  // no longer change it.
  if (child == 0) {
    // Exit codes: 0 as expected, 1 set-up failed, 2 the removal succeeded, 3 a wrong error.
    if (::getuid() == 0 && (::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(1);
    const fs::path locked = work() / "top" / "locked";
    std::error_code ec;
    fs::create_directories(locked, ec);
    write_file(locked / "stays.txt", "x");
    // Deleting an entry needs write permission on its folder, not on the file, so 0500 on `locked`
    // protects stays.txt.
    if (ec || ::chmod(locked.c_str(), 0500) != 0) ::_exit(1);
    const auto removed = base::remove_tree_at(work_.get(), "top");
    if (removed) ::_exit(2);
    if (removed.error().os_code != EACCES || !present(locked / "stays.txt")) ::_exit(3);
    ::chmod(locked.c_str(), 0700);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code has a meaning only if the child ended by itself and was not killed by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
