/*
 * Runs the atomic file writer against real temporary folders and checks what is on disk
 * afterwards: content, permission bits and number of entries. The first group drives the one-call
 * write_file_atomically, by path or by folder descriptor. The second drives AtomicFileStream,
 * where open creates a temporary, write or the raw descriptor fills it, and commit renames it onto
 * the target. Counting entries reveals a leftover temporary, so a test that counts must know which
 * names it created itself.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

#include "base/temp_home.h"
#include "base/unique_fd.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened yields an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat reports on a link itself rather than the file behind it. The mask drops the file type but
// keeps setuid, setgid and sticky, so a stray special bit fails the comparison too.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Counts direct children only, hidden ones included; a folder with content still counts as one.
std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(AtomicFileTest, ModesAreExactAndUmaskFree) {
  base::TempDir dir;
  // The umask holds for the whole process, hence the restore after the loop. It makes the 0644
  // case meaningful: a mode merely passed to open would come out as 0644 & ~0077 = 0600.
  const mode_t old_mask = ::umask(0077);
  struct Case {
    std::optional<mode_t> mode;
    base::KeepMode keep;
    mode_t existing;  // 0: no file before
    mode_t expected;
  };
  const Case cases[] = {
      {0600, base::KeepMode::No, 0, 0600},     {0644, base::KeepMode::No, 0, 0644},  // not narrowed by the umask
      {0600, base::KeepMode::No, 0644, 0600},                                        // a wider old file is narrowed
      {0600, base::KeepMode::Yes, 0750, 0750},                                       // the target's bits pass on
      {0600, base::KeepMode::Yes, 0, 0600},    {std::nullopt, base::KeepMode::No, 0, 0600},  // 0666 under the umask 077
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    const fs::path target = dir.path() / ("f" + std::to_string(n++));
    if (c.existing) {
      std::ofstream(target) << "old";
      // Sets the bits by chmod, which ignores the umask, so the old file really has 0644 or 0750
      // before it is replaced.
      fs::permissions(target, fs::perms(c.existing));
    }
    base::AtomicFileOptions o;
    o.mode = c.mode;
    o.keep_mode = c.keep;
    ASSERT_TRUE(base::write_file_atomically(target, "new", o));
    EXPECT_EQ(read(target), "new");
    EXPECT_EQ(mode_of(target), c.expected);
  }
  ::umask(old_mask);
  EXPECT_EQ(entries(dir.path()), std::size(cases)) << "no temporary left";
}

TEST(AtomicFileTest, RefusingToOverwriteKeepsTheTarget) {
  base::TempDir dir;
  const fs::path target = dir.path() / "t";
  base::AtomicFileOptions o;
  o.overwrite = base::Overwrite::Refuse;
  ASSERT_TRUE(base::write_file_atomically(target, "first", o));
  auto second = base::write_file_atomically(target, "second", o);
  ASSERT_FALSE(second);
  // The refusal surfaces at the rename, not in an earlier existence check, so a target that
  // appears during the write is refused as well.
  EXPECT_EQ(second.error().step, base::AtomicFileStep::Rename);
  EXPECT_EQ(second.error().error.os_code, EEXIST);
  EXPECT_EQ(read(target), "first");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(AtomicFileTest, WritesIntoTheFolderOfItsDescriptorEvenAfterTheFolderMoved) {
  base::TempDir dir;
  fs::create_directory(dir.path() / "a");
  // The descriptor stays bound to the folder itself, whatever its name becomes. fsync fails on an
  // O_PATH descriptor, so the Sync write below also shows that durability works with such a
  // handle.
  base::UniqueFd folder(::open((dir.path() / "a").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  fs::rename(dir.path() / "a", dir.path() / "b");
  // A decoy under the old name: a writer that looked the path up again would put x here.
  fs::create_directory(dir.path() / "a");
  base::AtomicFileOptions o;
  o.durability = base::Durability::Sync;
  ASSERT_TRUE(base::write_file_atomically(folder.get(), "x", "data", o));
  EXPECT_EQ(read(dir.path() / "b" / "x"), "data");
  EXPECT_FALSE(fs::exists(dir.path() / "a" / "x"));
}

TEST(AtomicFileTest, FailuresLeaveTheTargetAndNoTemporary) {
  base::TempDir dir;
  const fs::path target = dir.path() / "t";
  std::ofstream(target) << "kept";
  // A folder in the way of the rename: EISDIR from renameat2.
  const fs::path blocked = dir.path() / "d";
  fs::create_directories(blocked / "inner");
  auto r = base::write_file_atomically(blocked, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, base::AtomicFileStep::Rename);
  // Just t and d; inner sits one level down and is not counted.
  EXPECT_EQ(entries(dir.path()), 2u);
  EXPECT_FALSE(base::write_file_atomically(dir.path() / "missing" / "t", "x"));
  EXPECT_FALSE(base::write_file_atomically(dir.path() / "..", "x"));
  EXPECT_EQ(read(target), "kept");
}

TEST(AtomicFileTest, ALinkAtTheTargetIsReplacedNeverWrittenThrough) {
  struct Case {
    base::Overwrite overwrite;
    bool written;
  };
  for (const Case& c : {Case{base::Overwrite::Replace, true}, Case{base::Overwrite::Refuse, false}}) {
    base::TempDir dir;
    const fs::path victim = dir.path() / "victim";
    std::ofstream(victim) << "keep";
    fs::permissions(victim, fs::perms(0644));
    const fs::path target = dir.path() / "t";
    fs::create_symlink(victim, target);
    base::AtomicFileOptions o;
    o.overwrite = c.overwrite;
    auto r = base::write_file_atomically(target, "new", o);
    EXPECT_EQ(static_cast<bool>(r), c.written);
    // Replace swaps the directory entry, so t becomes a regular file; Refuse counts the link
    // itself as an existing target and leaves it.
    EXPECT_EQ(fs::is_symlink(target), !c.written);
    if (c.written) {
      EXPECT_EQ(read(target), "new");
      EXPECT_EQ(mode_of(target), 0600u);
    }
    EXPECT_EQ(read(victim), "keep");
    EXPECT_EQ(mode_of(victim), 0644u);
    EXPECT_EQ(entries(dir.path()), 2u) << "no temporary left";
  }
}

TEST(AtomicFileTest, AKilledWriterNeverLeavesAMixedFile) {
  base::TempDir dir;
  const fs::path target = dir.path() / "t";
  // Each text is 1 MiB of a single letter, so a truncated or mixed file equals neither.
  const std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  ASSERT_TRUE(base::write_file_atomically(target, a));
  // The delay grows from 1000 to 1000 + 39 * 250 = 10750 microseconds.
  for (int round = 0; round < 40; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must never leave this loop, or it would go on running the test suite as a second
    // process.
    if (child == 0) {
      for (;;) {
        (void)base::write_file_atomically(target, b);
        (void)base::write_file_atomically(target, a);
      }
    }
    ::usleep(static_cast<useconds_t>(1000 + round * 250));  // the kill lands ever later in the writes
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // waitpid has returned, so no writer races with this read. Entries are not counted here,
    // because a process ended by SIGKILL runs no clean-up.
    const std::string now = read(target);
    ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
  }
}

// Callers declare the result before their stream, so the folder is closed only after the stream is
// destroyed.
base::UniqueFd open_folder(const fs::path& p) {
  return base::UniqueFd(::open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

TEST(AtomicFileStreamTest, PiecesLandOnCommitAndADroppedStreamLeavesNothing) {
  base::TempDir dir;
  std::ofstream(dir.path() / "t") << "old";
  base::UniqueFd folder = open_folder(dir.path());
  base::AtomicFileOptions o;
  o.durability = base::Durability::Sync;
  o.temp_suffix = ".part";
  {
    auto dropped = base::AtomicFileStream::open(folder.get(), o);
    ASSERT_TRUE(dropped);
    EXPECT_TRUE(dropped->temp_name().ends_with(".part"));
    ASSERT_TRUE(dropped->write("half"));
    // The old target plus the open stream's temporary; leaving this scope without a commit must
    // remove the latter.
    EXPECT_EQ(entries(dir.path()), 2u);
  }
  EXPECT_EQ(entries(dir.path()), 1u);
  EXPECT_EQ(read(dir.path() / "t"), "old");

  auto stream = base::AtomicFileStream::open(folder.get(), o);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->write("ab"));
  // The order abcdef holds only if "ab" has already reached the descriptor when write returns,
  // rather than waiting in a buffer.
  ASSERT_EQ(::write(stream->fd(), "cd", 2), 2);  // callers that stream through the descriptor
  ASSERT_TRUE(stream->write("ef"));
  ASSERT_TRUE(stream->commit("t"));
  EXPECT_EQ(read(dir.path() / "t"), "abcdef");
  EXPECT_EQ(mode_of(dir.path() / "t"), 0600u);
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(AtomicFileStreamTest, CommitsIntoAnotherFolderOfTheSameFilesystem) {
  base::TempDir dir;
  fs::create_directory(dir.path() / "into");
  base::UniqueFd from = open_folder(dir.path());
  base::UniqueFd into = open_folder(dir.path() / "into");
  auto stream = base::AtomicFileStream::open(from.get());
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->write("moved"));
  // A rename cannot cross filesystems, so the temporary's folder and the destination must share
  // one.
  ASSERT_TRUE(stream->commit(into.get(), "t"));
  EXPECT_EQ(read(dir.path() / "into" / "t"), "moved");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(AtomicFileStreamTest, CommitWithoutReplaceRefusesAnExistingTarget) {
  base::TempDir dir;
  std::ofstream(dir.path() / "t") << "first";
  base::UniqueFd folder = open_folder(dir.path());
  base::AtomicFileOptions o;
  o.overwrite = base::Overwrite::Refuse;
  auto stream = base::AtomicFileStream::open(folder.get(), o);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->write("second"));
  auto r = stream->commit("t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, base::AtomicFileStep::Rename);
  EXPECT_EQ(r.error().error.os_code, EEXIST);
  EXPECT_EQ(read(dir.path() / "t"), "first");
  EXPECT_EQ(entries(dir.path()), 1u);  // a failed commit takes its temporary away at once
  // After the failed commit the stream is finished: further writes report failure.
  EXPECT_FALSE(stream->write("more"));
}

TEST(AtomicFileStreamTest, AFailedWriteLeavesTheTargetUntouched) {
  base::TempDir dir;
  std::ofstream(dir.path() / "t") << "kept";
  base::UniqueFd folder = open_folder(dir.path());
  auto stream = base::AtomicFileStream::open(folder.get());
  ASSERT_TRUE(stream);
  // A file size limit makes the write fail with EFBIG instead of a signal.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process; ignoring it lets write return EFBIG.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Only the soft limit drops, so raising it again needs no privilege. Of the 20 bytes, 4 fit; the
  // error appears when the writer tries to write the rest.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = stream->write("more than four bytes");
  // Restored before r is checked, so a failing check cannot leave the limit in place for later
  // tests.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, base::AtomicFileStep::Write);
  EXPECT_EQ(r.error().error.os_code, EFBIG);
  // The new stream is opened before the assignment releases the old one, so for a moment both
  // temporaries exist and need different names.
  stream = base::AtomicFileStream::open(folder.get()).value();  // the failed one is dropped
  EXPECT_EQ(read(dir.path() / "t"), "kept");
  EXPECT_EQ(entries(dir.path()), 2u);  // the target and the new stream's temporary only
}

}  // namespace
