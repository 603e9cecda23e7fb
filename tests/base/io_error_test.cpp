/*
 * Checks the error value that read_file and its callers share, then read_file itself. An error
 * made from a system code keeps that code, and its kind and text follow from it; a custom one has
 * only a kind and a message. The reading tests go through a path and through an open descriptor,
 * and find both system failures and a file over the cap reported by code.
 */
#include "base/io_error.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>
#include <gtest/gtest.h>

#include "base/temp_home.h"
#include "base/unique_fd.h"

namespace {

using base::IoError;
using base::IoErrorKind;

TEST(IoErrorTest, OsErrorText) {
  EXPECT_EQ(base::os_error_text(13), "Permission denied (os error 13)");
  EXPECT_EQ(base::os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(base::os_error_text(17), "File exists (os error 17)");
  // An unknown code is no failure of its own: the C library's text already names the number, so it
  // shows twice.
  EXPECT_EQ(base::os_error_text(99999), "Unknown error 99999 (os error 99999)");
}

TEST(IoErrorTest, KindsFromErrno) {
  struct Case {
    int e;
    IoErrorKind kind;
  };
  // Several codes share one kind, and those without a kind of their own fall under Other. EIO and
  // ENOSPC can then be told apart only by os_code, which is checked for each row.
  const Case cases[] = {
      {EACCES, IoErrorKind::PermissionDenied},
      {EPERM, IoErrorKind::PermissionDenied},
      {ENOENT, IoErrorKind::NotFound},
      {EEXIST, IoErrorKind::AlreadyExists},
      {EAGAIN, IoErrorKind::WouldBlock},
      {EINVAL, IoErrorKind::InvalidInput},
      {ETIMEDOUT, IoErrorKind::TimedOut},
      {EINTR, IoErrorKind::Interrupted},
      {ENOMEM, IoErrorKind::OutOfMemory},
      {ENOSYS, IoErrorKind::Unsupported},
      {EOPNOTSUPP, IoErrorKind::Unsupported},
      {EIO, IoErrorKind::Other},
      {ENOSPC, IoErrorKind::Other},
  };
  for (const auto& c : cases) {
    IoError err = IoError::from_errno(c.e);
    EXPECT_EQ(err.kind, c.kind) << c.e;
    EXPECT_EQ(err.os_code, c.e);
    EXPECT_EQ(err.text(), base::os_error_text(c.e));
  }
}

TEST(IoErrorTest, LastReadsErrno) {
  // Nothing may run between setting errno and reading it, as many library calls overwrite it.
  errno = ENOENT;
  IoError err = IoError::last();
  EXPECT_EQ(err.kind, IoErrorKind::NotFound);
  EXPECT_EQ(err.text(), "No such file or directory (os error 2)");
}

TEST(IoErrorTest, CustomErrorsShowTheirMessage) {
  IoError err = IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
  // With no code there is no "(os error N)" at the end of the text.
  EXPECT_FALSE(err.os_code.has_value());
  EXPECT_EQ(err.kind, IoErrorKind::UnexpectedEof);
  EXPECT_EQ(err.text(), "failed to fill whole buffer");
}

TEST(ReadFileTest, ReadsWholeFilesUpToTheCap) {
  base::TempDir dir;
  struct Case {
    std::size_t size, cap;
    bool fits;
  };
  // A file exactly as long as its cap fits, even 0 bytes under a cap of 0, and one byte more is
  // refused.
  const Case cases[] = {
      {0, 0, true},
      {1, 0, false},
      {5, 5, true},
      {6, 5, false},
      {200000, 200000, true},
      {200001, 200000, false},
      {200000, base::kNoReadCap, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " / " << c.cap);
    std::string content(c.size, 'x');
    // A repeating alphabet shows lost or swapped pieces, which a run of one letter would hide.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    const auto path = dir.path() / "f";
    // All rows write the same path, so the file is truncated to drop what a longer earlier row
    // left.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    auto text = base::read_file(path, c.cap);
    if (c.fits) {
      ASSERT_TRUE(text);
      EXPECT_EQ(*text, content);
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().os_code, EFBIG);
    }
  }
}

TEST(ReadFileTest, ReadsADescriptorFromItsOffsetAndAPipeToItsEnd) {
  base::TempDir dir;
  const auto path = dir.path() / "f";
  std::ofstream(path, std::ios::binary) << "head:tail";
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  // Offset 5 lies just behind "head:". Only "tail" comes back, so the read starts where the
  // descriptor stands and does not rewind.
  ASSERT_EQ(::lseek(fd.get(), 5, SEEK_SET), 5);
  EXPECT_EQ(base::read_file(fd.get()).value(), "tail");

  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  base::UniqueFd reader(ends[0]), writer(ends[1]);
  const std::string sent(300000, 'p');  // more than a pipe holds: it is read while written
  std::thread feed([&] {
    EXPECT_EQ(base::write_all(writer.get(), sent), 0);
    // Closing the writing end is what gives the reader its end of file; without it read_file would
    // wait forever and the join below would not be reached.
    writer.reset();
  });
  auto got = base::read_file(reader.get());
  // The join comes before the ASSERT, which may return early: destroying a thread not yet joined
  // ends the whole process.
  feed.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), sent.size());
}

TEST(ReadFileTest, FailuresAreTheOsErrors) {
  base::TempDir dir;
  EXPECT_EQ(base::read_file(dir.path() / "missing").error().os_code, ENOENT);
  // On Linux a folder can be opened for reading and only the read fails, so this error arises at a
  // later step than the one for the missing file.
  EXPECT_EQ(base::read_file(dir.path()).error().os_code, EISDIR);
}

}  // namespace
