// Whole-file reads under a cap from one descriptor: the status comes from that descriptor, a
// final link is refused on request, and a named pipe is refused without waiting for a writer.
#include "base/capped_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>

#include "base/temp_home.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using base::CappedReadError;
using base::FinalLink;

// The cap is inclusive: five bytes under a cap of 5 come back whole. Without the third argument
// the link is followed to its target, so the refusal further down comes from that argument alone.
TEST(CappedRead, AFinalLinkIsRefusedWhenAsked) {
  const base::TempDir dir;
  test_support::write_file(dir.path() / "file", "12345");
  fs::create_symlink("file", dir.path() / "link");
  EXPECT_EQ(base::read_capped_regular(dir.path() / "link", 5).value(), "12345");
  const auto refused = base::read_capped_regular(dir.path() / "link", 5, FinalLink::Refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, CappedReadError::Kind::Io);
  // ELOOP is the system's code for a link met where none may be followed, so the caller can tell
  // this case from a missing file.
  EXPECT_EQ(refused.error().error.os_code, ELOOP);
  // The same five bytes under a cap one lower give an error, not the first four bytes.
  const auto too_large = base::read_capped_regular(dir.path() / "file", 4);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().kind, CappedReadError::Kind::TooLarge);
}

TEST(CappedRead, InAFolderDescriptorALinkIsNeverFollowed) {
  const base::TempDir dir;
  test_support::write_file(dir.path() / "file", "12345");
  fs::create_symlink("file", dir.path() / "link");
  const base::UniqueFd folder(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  EXPECT_EQ(base::read_capped_regular(folder.get(), "file", 5).value(), "12345");
  // No FinalLink argument is passed here: the form that takes a folder descriptor refuses links by
  // itself.
  const auto link = base::read_capped_regular(folder.get(), "link", 5);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().error.os_code, ELOOP);
  EXPECT_EQ(base::read_capped_regular(folder.get(), "file", 4).error().kind, CappedReadError::Kind::TooLarge);
  // The name "." leads to the folder itself, which exists and is no link, so it is its type that
  // gets it refused.
  EXPECT_EQ(base::read_capped_regular(folder.get(), ".", 5).error().kind, CappedReadError::Kind::NotRegular);
}

TEST(CappedRead, ANamedPipeWithoutWriterIsRefusedWithoutWaitingOnIt) {
  const base::TempDir dir;
  const fs::path pipe = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  // The read gets its own thread, so an open that blocks shows as a timeout below instead of
  // hanging the test.
  auto running = std::async(std::launch::async, [&] { return base::read_capped_regular(pipe, 5); });
  if (running.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the open waited for a writer";
    // A writer lets the blocked open return, so the test ends.
    const base::UniqueFd writer(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    running.wait();
  }
  const auto read = running.get();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, CappedReadError::Kind::NotRegular);
}

}  // namespace
