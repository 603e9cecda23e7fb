/*
 * Drives whole-file replacement and copying against real temporary directories, then reads back
 * content, permission bits and stray temporary files through the small helpers at the top.
 * Failures are compared by their exact text, so a changed error string breaks these tests as
 * surely as changed behaviour. The rename retry loop is tested apart from the file system, with
 * scripted error numbers and recorded waits in place of real ones. Two tests need another process:
 * one writes as an unprivileged user, the other kills a forked writer over and over. The
 * process-wide umask is the one setting a test changes, and it puts it back.
 */
#include "workspace_access/atomic_write.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/temp_home.h"
#include "base/unique_fd.h"
#include "support/workspace_access/test_support.h"
#include "workspace_access/internal/state_file_writer.h"

namespace workspace_access {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The mask 07777 drops the file type but keeps the set-id and sticky bits next to the permissions,
// so 04755 compares whole. `stat` follows links, so a link reports the mode of what it leads to.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Matches two kinds of name: the prefix used by `temp_sibling`, and the `.tmp` suffix of the link
// planted in the state file test. Looks at this one folder without descending, and returns names
// in whatever order the directory yields them.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename();
    if (name.starts_with(".zorivu-tmp-") || name.ends_with(".tmp")) out.push_back(name);
  }
  return out;
}

TEST(AtomicWriteTest, ModesOfNewAndReplacedFiles) {
  base::TempDir dir;
  // Fixes the mask so the expected mode of a new file does not depend on the environment: 0666
  // without 022 gives 0644.
  mode_t old_mask = ::umask(022);
  struct Case {
    const char* name;
    // Empty means the target does not exist before the write.
    std::optional<mode_t> existing;
    mode_t want;
  };
  const Case cases[] = {
      {"new.txt", std::nullopt, 0644}, {"private", 0600, 0600}, {"tool.sh", 0755, 0755}, {"setuid", 04755, 04755}};
  for (const Case& c : cases) {
    fs::path target = dir.path() / c.name;
    if (c.existing) {
      write_file(target, "old");
      // `chmod` ignores the umask, so the file really carries the tabled bits, setuid included,
      // before it is replaced.
      ASSERT_EQ(::chmod(target.c_str(), *c.existing), 0);
    }
    // The CR LF pair shows that bytes are stored as given, without newline translation.
    ASSERT_TRUE(atomic_write(target, "new\r\nbytes")) << c.name;
    EXPECT_EQ(read_file(target), "new\r\nbytes");
    EXPECT_EQ(mode_of(target), c.want) << c.name;
  }
  ::umask(old_mask);
  EXPECT_THAT(leftovers(dir.path()), ::testing::IsEmpty());
}

TEST(AtomicWriteTest, TemporaryNamesAreRandomVersionFourIds) {
  auto t = temp_sibling("/r/g/file.txt", "write");
  ASSERT_TRUE(t);
  const std::string prefix = "/r/g/.zorivu-tmp-write-";
  ASSERT_TRUE(t->native().starts_with(prefix)) << t->native();
  const std::string id = t->native().substr(prefix.size());
  // 32 hex digits are 16 bytes written without hyphens; the indexes 12 and 16 below count in that
  // form.
  ASSERT_EQ(id.size(), 32u) << id;
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(id[12], '4') << id;                                                    // version 4
  EXPECT_NE(std::string_view("89ab").find(id[16]), std::string_view::npos) << id;  // RFC 4122 variant
  // Same target and same label, yet a different name: two writers of one file do not share a
  // temporary.
  EXPECT_NE(*t, *temp_sibling("/r/g/file.txt", "write"));
  // Neither path has a final component, so there is no name to place a sibling next to.
  // `atomic_write` passes the same error on, as the check after the loop shows.
  for (const char* bad : {"/", ""}) {
    auto r = temp_sibling(bad, "write");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "Ungültiger Zielpfad.");
  }
  auto root = atomic_write("/", "x");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error(), "Ungültiger Zielpfad.");
}

TEST(AtomicWriteTest, MissingFolderFailsWithoutLeftovers) {
  base::TempDir dir;
  // Unlike `write_state_file`, a plain write does not create the parent folder; the system error
  // comes back as text.
  auto r = atomic_write(dir.path() / "missing/f.txt", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

// The rename retries only while the target is busy: 50, 100, 200 ms, four attempts at most.
TEST(AtomicWriteTest, RenameRetriesOnlyBusyTargets) {
  struct Case {
    std::vector<int> errors;  // one per attempt
    int result;
    std::vector<int> waits_ms;
  };
  // Traced for {EBUSY, ETXTBSY, 0}: fail, wait 50, fail, wait 100, succeed, result 0. Four busy
  // answers give three waits, since nothing is waited for after the last attempt, and the last
  // error is the result. EXDEV ends the loop at once.
  const Case cases[] = {
      {{0}, 0, {}},         {{EBUSY, ETXTBSY, 0}, 0, {50, 100}}, {{EBUSY, EBUSY, EBUSY, EBUSY}, EBUSY, {50, 100, 200}},
      {{EXDEV}, EXDEV, {}}, {{EBUSY, EACCES}, EACCES, {50}},
  };
  for (const Case& c : cases) {
    std::size_t attempts = 0;
    std::vector<int> waits;
    // Waits are recorded instead of slept. `at` throws when the script runs out, so one attempt
    // too many fails the test, while stopping early shows up in the attempt count.
    int got = internal::rename_with_retry([&] { return c.errors.at(attempts++); },
                                          [&](std::chrono::milliseconds w) { waits.push_back(int(w.count())); });
    EXPECT_EQ(got, c.result);
    EXPECT_EQ(attempts, c.errors.size());
    EXPECT_EQ(waits, c.waits_ms);
  }
  EXPECT_EQ(workspace_core::fs_error(base::IoError::from_errno(EBUSY)),
            "ZORV_FS_ERROR:fileInUse:Device or resource busy (os error 16)");
}

TEST(AtomicWriteTest, CopyTakesContentAndSourceMode) {
  base::TempDir dir;
  // 200000 is no multiple of 4096 (48 pages leave 3392 bytes), so a copy in page-sized blocks has
  // to end on a partial one.
  write_file(dir.path() / "src", std::string(200000, 'q'));
  ASSERT_EQ(::chmod((dir.path() / "src").c_str(), 0750), 0);
  write_file(dir.path() / "dst", "old");
  ASSERT_TRUE(atomic_copy(dir.path() / "src", dir.path() / "dst"));
  EXPECT_EQ(read_file(dir.path() / "dst"), std::string(200000, 'q'));
  // The source mode replaces whatever `dst` had, whereas `atomic_write` keeps the mode of an
  // existing target.
  EXPECT_EQ(mode_of(dir.path() / "dst"), 0750u);
  auto missing = atomic_copy(dir.path() / "nope", dir.path() / "dst");
  ASSERT_FALSE(missing);
  EXPECT_THAT(leftovers(dir.path()), ::testing::IsEmpty());
}

// The bound counts the bytes read, not the size the file reports.
TEST(AtomicWriteTest, BoundedCopyGivesUpPastItsLimit) {
  base::TempDir dir;
  write_file(dir.path() / "src", "0123456789");
  ASSERT_EQ(::chmod((dir.path() / "src").c_str(), 0640), 0);
  struct Case {
    std::uint64_t limit;
    CopyOutcome want;
  };
  // The source holds 10 bytes, so 9 is one too few and 10 just fits: the limit is inclusive. The
  // refused case has to run first, while `dst` does not exist yet, or the existence check would
  // see the earlier copy.
  for (const Case c : {Case{9, CopyOutcome::OverLimit}, Case{10, CopyOutcome::Copied}}) {
    // A fresh descriptor starts at offset 0, whatever the round before has read.
    base::UniqueFd in(::open((dir.path() / "src").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(in);
    auto got = atomic_copy_bounded(in.get(), 0640, dir.path() / "dst", c.limit);
    // Passing the limit is an ordinary outcome, not an error, so the result holds a value in both
    // cases.
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want) << c.limit;
    EXPECT_THAT(leftovers(dir.path()), ::testing::IsEmpty()) << c.limit;
    EXPECT_EQ(fs::exists(dir.path() / "dst"), c.want == CopyOutcome::Copied) << c.limit;
  }
  EXPECT_EQ(read_file(dir.path() / "dst"), "0123456789");
  EXPECT_EQ(mode_of(dir.path() / "dst"), 0640u);
}

TEST(StateFileTest, CreatesTheFolderChainAndNeverWritesThroughALink) {
  base::TempDir dir;
  fs::path target = dir.path() / "a/b/state.json";
  ASSERT_TRUE(internal::write_state_file(target, "{}"));
  EXPECT_EQ(read_file(target), "{}");
  // Links planted at the temporary name older versions used and at the target are not written
  // through: the temporary has a random name and the rename replaces the link itself.
  write_file(dir.path() / "victim", "keep");
  const fs::path old_temp = dir.path() / "a/b" / (".state.json-" + std::to_string(::getpid()) + ".tmp");
  fs::create_symlink(dir.path() / "victim", old_temp);
  ASSERT_TRUE(internal::write_state_file(target, "new"));
  EXPECT_EQ(read_file(target), "new");
  // The file has to go first because `create_symlink` fails on a name that exists.
  fs::remove(target);
  fs::create_symlink(dir.path() / "victim", target);
  ASSERT_TRUE(internal::write_state_file(target, "newer"));
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(read_file(target), "newer");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(read_file(dir.path() / "victim"), "keep");
  // The planted link itself ends in `.tmp`, so it is the one name expected here; a temporary left
  // by the writer would add a second.
  EXPECT_THAT(leftovers(dir.path() / "a/b"), ::testing::ElementsAre(old_temp.filename().native()));
}

// A refused write (as a user without write access) reports accessDenied and leaves nothing.
TEST(AtomicWriteTest, PermissionRefusalAsUnprivilegedUser) {
  base::TempDir dir;
  fs::path folder = dir.path() / "ro";
  fs::create_directories(folder);
  write_file(folder / "f.txt", "old");
  // Other users may enter and read both folders but not write there, so the unprivileged process
  // reaches `f.txt` yet cannot create a temporary beside it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  auto got = workspace_access::testing::run_as_nobody([&] {
    auto r = atomic_write(folder / "f.txt", "new");
    return r ? std::string("ok") : r.error();
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "ZORV_FS_ERROR:accessDenied:Permission denied (os error 13)");
  EXPECT_EQ(read_file(folder / "f.txt"), "old");
  EXPECT_THAT(leftovers(folder), ::testing::IsEmpty());
}

// A writer killed at any moment leaves the target wholly old or wholly new.
TEST(AtomicWriteTest, SigkilledWriterNeverLeavesAMixedFile) {
  base::TempDir dir;
  const fs::path target = dir.path() / "big.bin";
  // Equal lengths mean that a mix of the two would have the right size, so the contents are
  // compared in full.
  const std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  // Puts a complete file in place first, so a kill before the child's first rename still leaves
  // something whole to read.
  ASSERT_TRUE(atomic_write(target, a));
  // The fixed seed repeats the same series of delays, from 500 to 4499 microseconds, though where
  // a kill lands still depends on scheduling.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Endless on purpose: the child must not return into the test framework, and the signal is
      // what ends it.
      for (int i = 0;; ++i) (void)atomic_write(target, i % 2 ? a : b);
    }
    ::usleep(500 + rng() % 4000);  // the kill lands at a random point of the writes
    ::kill(child, SIGKILL);
    // Reaping the child before reading ensures that no rename can still happen during the read.
    int status = 0;
    ::waitpid(child, &status, 0);
    std::string got = read_file(target);
    // Leftover temporaries are not checked here, because a process ended by SIGKILL gets no chance
    // to remove its own.
    ASSERT_TRUE(got == a || got == b) << "round " << round << ": " << got.size() << " bytes";
  }
}

}  // namespace
}  // namespace workspace_access
