/*
 * Tests the lists of paths a user has dropped or pasted, and the reading of a file on the strength
 * of such a list. The lists are queried with different spellings of a recorded path, before and
 * after the file is deleted. The read takes a predicate and applies it to the file it really
 * opened, so swapping a link in behind a recorded name does not widen access. Folders, pipes,
 * devices and sockets are refused whatever the predicate says.
 */
#include "workspace_core/hand_over.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/temp_home.h"

namespace {

namespace fs = std::filesystem;

class HandOverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder may itself be reached through a symlink; starting from the canonical
    // root keeps the expected matches from depending on that.
    root_ = fs::canonical(dir_.path());
    fs::create_directories(root_ / "d");
    std::ofstream(root_ / "d/f.txt") << "text";
    fs::create_symlink(root_ / "d/f.txt", root_ / "link");
  }
  base::TempDir dir_;
  fs::path root_;
};

TEST_F(HandOverTest, RecordedFileMatchesEverySpellingOfIt) {
  DroppedPaths dropped;
  dropped.record({(root_ / "d/f.txt").native(), (root_ / "missing").native()});
  struct Case {
    std::string query;
    bool passes;
  };
  // An existing file matches through its canonical path, so the link and the .. spelling pass. The
  // missing file has no canonical path and matches by its text, with a trailing slash tolerated;
  // d/../missing is a different text and fails.
  const Case cases[] = {
      {(root_ / "d/f.txt").native(), true}, {root_.native() + "//d/./f.txt", true},
      {(root_ / "link").native(), true},    {(root_ / "d/../d/f.txt").native(), true},
      {(root_ / "d").native(), false},      {(root_ / "missing").native(), true},
      {root_.native() + "/missing/", true}, {(root_ / "d/../missing").native(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(dropped.contains(c.query), c.passes) << c.query;
  fs::remove(root_ / "d/f.txt");
  // Deleted: the given text still matches, the ".." spelling no longer canonicalises.
  EXPECT_TRUE(dropped.contains(root_ / "d/f.txt"));
  EXPECT_FALSE(dropped.contains(root_ / "d/../d/f.txt"));
}

TEST_F(HandOverTest, DroppedAndPastedListsAreSeparate) {
  DroppedPaths dropped;
  PastedPaths pasted;
  pasted.record({(root_ / "d/f.txt").native()});
  EXPECT_FALSE(dropped.contains(root_ / "d/f.txt"));
  EXPECT_TRUE(workspace_core::handed_over(&dropped, &pasted, root_ / "d/f.txt"));
  EXPECT_FALSE(workspace_core::handed_over(&dropped, nullptr, root_ / "d/f.txt"));
}

TEST_F(HandOverTest, ReadFollowsTheOpenedFileNotTheName) {
  DroppedPaths dropped;
  const auto file = root_ / "d/f.txt";
  dropped.record({file.native()});
  auto allowed = [&](const fs::path& p) { return dropped.contains(p); };
  auto bytes = workspace_core::read_handed_over_file(file, allowed);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "text");
  std::ofstream(root_ / "key") << "secret";
  fs::remove(file);
  // The recorded name now leads to key. contains() still says yes because the text matches, but
  // the read asks about the opened file, which was not recorded.
  fs::create_symlink(root_ / "key", file);
  EXPECT_TRUE(dropped.contains(file));
  EXPECT_EQ(workspace_core::read_handed_over_file(file, allowed).error(), workspace_core::kNotHandedOver);
  // Re-created in place as a plain file: it passes again.
  fs::remove(file);
  std::ofstream(file) << "again";
  EXPECT_TRUE(workspace_core::read_handed_over_file(file, allowed));
  // Neither d nor gone was recorded, yet the errors name the folder and the failed open, so those
  // outcomes are reported ahead of the list check.
  EXPECT_EQ(workspace_core::read_handed_over_file(root_ / "d", allowed).error(), "Pfad ist ein Ordner, keine Datei");
  EXPECT_EQ(workspace_core::read_handed_over_file(root_ / "gone", allowed).error(),
            "No such file or directory (os error 2)");
}

// Only regular files are read: a pipe would hold the call forever and a device would feed it
// up to the limit. Links are still followed to a regular file.
TEST_F(HandOverTest, AnythingButARegularFileIsRefusedAtOnce) {
  const auto fifo = root_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", root_ / "zero");
  const auto socket_path = root_ / "sock";
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying at most size - 1 bytes into the zeroed struct leaves the path terminated.
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Lets everything through, so a refusal below can come only from the kind of file.
  auto allowed = [](const fs::path&) { return true; };

  // Should the read block on the pipe, a writer that comes and goes lets it end, so the case
  // fails instead of hanging.
  std::promise<void> answered;
  // If no answer comes within three seconds, opening and closing the write end gives a blocked
  // reader end-of-file. O_NONBLOCK keeps this thread from hanging itself, because the open then
  // fails at once when there is no reader.
  std::thread unblock([&fifo, done = answered.get_future()] {
    if (done.wait_for(std::chrono::seconds(3)) != std::future_status::ready)
      ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  });
  auto from_fifo = workspace_core::read_handed_over_file(fifo, allowed);
  // Has to come before join(), or the helper would sit out its full three seconds.
  answered.set_value();
  unblock.join();
  ASSERT_FALSE(from_fifo) << "read " << from_fifo->size() << " bytes";
  EXPECT_EQ(from_fifo.error(), workspace_core::kNotRegular);

  // On Linux a socket path cannot be opened with open() at all, yet it is expected to give the
  // same error as the devices.
  for (const fs::path& p : {root_ / "zero", fs::path("/dev/null"), socket_path}) {
    auto got = workspace_core::read_handed_over_file(p, allowed);
    ASSERT_FALSE(got) << p << " read " << got->size() << " bytes";
    EXPECT_EQ(got.error(), workspace_core::kNotRegular) << p;
  }
  ::close(sock);
  auto through_link = workspace_core::read_handed_over_file(root_ / "link", allowed);
  ASSERT_TRUE(through_link) << through_link.error();
  EXPECT_EQ(std::string(through_link->begin(), through_link->end()), "text");
}

}  // namespace
