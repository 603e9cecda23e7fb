#include "base/io_error.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace {

using base::IoError;
using base::IoErrorKind;

TEST(IoErrorTest, OsErrorText) {
  EXPECT_EQ(base::os_error_text(13), "Permission denied (os error 13)");
  EXPECT_EQ(base::os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(base::os_error_text(17), "File exists (os error 17)");
  EXPECT_EQ(base::os_error_text(99999), "Unknown error 99999 (os error 99999)");
}

TEST(IoErrorTest, KindsFromErrno) {
  struct Case {
    int e;
    IoErrorKind kind;
  };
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
  errno = ENOENT;
  IoError err = IoError::last();
  EXPECT_EQ(err.kind, IoErrorKind::NotFound);
  EXPECT_EQ(err.text(), "No such file or directory (os error 2)");
}

TEST(IoErrorTest, CustomErrorsShowTheirMessage) {
  IoError err = IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
  EXPECT_FALSE(err.os_code.has_value());
  EXPECT_EQ(err.kind, IoErrorKind::UnexpectedEof);
  EXPECT_EQ(err.text(), "failed to fill whole buffer");
}

}  // namespace
