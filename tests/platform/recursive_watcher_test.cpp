#include "platform/file_events/recursive_watcher.h"

#include <sys/inotify.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log_capture.h"
#include "base/temp_home.h"
#include "support/wait_until.h"

namespace platform::file_events {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects what the watcher reports, by kind.
class Recorder {
 public:
  void operator()(const Change& c) {
    std::lock_guard lock(mutex_);
    for (const auto& p : c.paths) seen_[c.kind].insert(p);
    changed_.notify_all();
  }
  // Waits until `path` was reported as `kind` (or 3 s passed).
  bool wait_for(ChangeKind kind, const fs::path& path) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 3s, [&] { return seen_[kind].contains(path); });
  }
  std::set<fs::path> all() {
    std::lock_guard lock(mutex_);
    std::set<fs::path> out;
    for (auto& [k, s] : seen_)
      if (k != ChangeKind::Overflow) out.insert(s.begin(), s.end());
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<ChangeKind, std::set<fs::path>> seen_;
};

class RecursiveWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = fs::canonical(dir_.path()); }
  std::unique_ptr<RecursiveWatcher> make(WatcherOptions options = {}) {
    auto w = RecursiveWatcher::create([this](const Change& c) { rec_(c); }, std::move(options));
    EXPECT_TRUE(w) << w.error();
    return std::move(*w);
  }
  base::TempDir dir_;
  fs::path root_;
  Recorder rec_;
};

TEST_F(RecursiveWatcherTest, ReportsKindsAndFollowsNewAndMovedFolders) {
  fs::create_directories(root_ / "a/b");
  auto w = make();
  ASSERT_TRUE(w->watch(root_));
  std::ofstream(root_ / "a/b/f") << "x";
  EXPECT_TRUE(rec_.wait_for(ChangeKind::Create, root_ / "a/b/f"));
  EXPECT_TRUE(rec_.wait_for(ChangeKind::Modify, root_ / "a/b/f"));
  // A folder made after the watch: it gets a watch of its own.
  fs::create_directories(root_ / "n");
  EXPECT_TRUE(rec_.wait_for(ChangeKind::Create, root_ / "n"));
  EXPECT_TRUE(test_support::wait_until([&] { return w->watch_count() == 4u; })) << "the new folder got no watch";
  std::ofstream(root_ / "n/g") << "y";
  EXPECT_TRUE(rec_.wait_for(ChangeKind::Create, root_ / "n/g"));
  // Moved within the tree: later changes carry the new name.
  fs::rename(root_ / "a", root_ / "moved");
  EXPECT_TRUE(rec_.wait_for(ChangeKind::Remove, root_ / "a"));
  EXPECT_TRUE(rec_.wait_for(ChangeKind::Create, root_ / "moved"));
  std::ofstream(root_ / "moved/b/h") << "z";
  EXPECT_TRUE(rec_.wait_for(ChangeKind::Create, root_ / "moved/b/h"));
  fs::remove(root_ / "moved/b/h");
  EXPECT_TRUE(rec_.wait_for(ChangeKind::Remove, root_ / "moved/b/h"));
  // Moved in from outside with content: scanned, so its files are reported too.
  base::TempDir outside;
  fs::create_directories(outside.path() / "in/deep");
  std::ofstream(outside.path() / "in/deep/file") << "q";
  fs::rename(outside.path() / "in", root_ / "in");
  EXPECT_TRUE(rec_.wait_for(ChangeKind::Create, root_ / "in/deep/file"));
}

// The two halves of a folder move may come in separate reads; the move is still followed, not
// taken for a folder gone and a new one whose whole content is reported as created.
TEST_F(RecursiveWatcherTest, MoveSplitAcrossReadsIsStillAMove) {
  fs::create_directories(root_ / "a/inner");
  std::ofstream(root_ / "a/inner/f") << "x";
  WatcherOptions options;
  // One event with a name of up to 15 bytes per read, never two.
  options.read_buffer_bytes = sizeof(inotify_event) + 16;
  auto w = make(options);
  ASSERT_TRUE(w->watch(root_));
  fs::rename(root_ / "a", root_ / "b");
  ASSERT_TRUE(rec_.wait_for(ChangeKind::Create, root_ / "b"));
  std::ofstream(root_ / "b/inner/g") << "y";
  ASSERT_TRUE(rec_.wait_for(ChangeKind::Create, root_ / "b/inner/g"));
  EXPECT_EQ(rec_.all(), (std::set<fs::path>{root_ / "a", root_ / "b", root_ / "b/inner/g"}));
  EXPECT_EQ(w->watch_count(), 3u);
  // Moved out of the tree: after a quiet moment its watches are gone.
  base::TempDir outside;
  fs::rename(root_ / "b", outside.path() / "b");
  ASSERT_TRUE(rec_.wait_for(ChangeKind::Remove, root_ / "b"));
  EXPECT_TRUE(test_support::wait_until([&] { return w->watch_count() == 1u; }, 1s)) << "watches left behind";
  EXPECT_EQ(w->watch_count(), 1u);
}

TEST_F(RecursiveWatcherTest, SkippedFoldersGetNoWatch) {
  fs::create_directories(root_ / "node_modules/x");
  fs::create_directories(root_ / "src");
  WatcherOptions options;
  options.skip = [](const fs::path&, const fs::path& f) { return f.filename() == "node_modules"; };
  auto w = make(options);
  ASSERT_TRUE(w->watch(root_));
  EXPECT_EQ(w->watch_count(), 2u);
  std::ofstream(root_ / "node_modules/x/f") << "x";
  std::ofstream(root_ / "src/f") << "x";
  EXPECT_TRUE(rec_.wait_for(ChangeKind::Create, root_ / "src/f"));
  EXPECT_FALSE(rec_.all().contains(root_ / "node_modules/x/f"));
}

TEST_F(RecursiveWatcherTest, AFolderSwappedForALinkIsNeverListedThroughIt) {
  base::TempDir outside;
  const fs::path elsewhere = fs::canonical(outside.path());
  std::ofstream(elsewhere / "secret") << "x";
  // Right after the new folder's watch is placed, the folder goes and a link to elsewhere takes
  // its name, before the walk lists it.
  std::atomic<bool> swapped{false};
  WatcherOptions options;
  options.add_watch = [&](int fd, const char* path, std::uint32_t mask) {
    const int wd = ::inotify_add_watch(fd, path, mask);
    if (fs::path(path) == root_ / "n") {
      fs::rename(root_ / "n", root_ / "n-real");
      fs::create_directory_symlink(elsewhere, root_ / "n");
      swapped = true;
    }
    return wd;
  };
  auto w = make(options);
  ASSERT_TRUE(w->watch(root_));
  fs::create_directory(root_ / "n");
  ASSERT_TRUE(test_support::wait_until([&] { return swapped.load(); }));
  // Read after the walk of n: once it is reported, that walk is over.
  std::ofstream(root_ / "marker") << "x";
  ASSERT_TRUE(rec_.wait_for(ChangeKind::Create, root_ / "marker"));
  EXPECT_FALSE(rec_.all().contains(root_ / "n/secret"));
}

TEST_F(RecursiveWatcherTest, RunningOutOfWatchesKeepsWhatWasPlacedAndSaysSoOnce) {
  for (int i = 0; i < 80; ++i) fs::create_directories(root_ / ("d" + std::to_string(i)));
  std::atomic<int> calls{0};
  WatcherOptions options;
  options.add_watch = [&](int fd, const char* path, std::uint32_t mask) {
    if (++calls >= 50) {
      errno = ENOSPC;
      return -1;
    }
    return ::inotify_add_watch(fd, path, mask);
  };
  base::LogCapture log;
  auto w = make(options);
  ASSERT_TRUE(w->watch(root_));
  EXPECT_EQ(w->watch_count(), 49u);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0], ::testing::StartsWith("[zorivu] "));
  EXPECT_THAT(log.lines()[0], ::testing::HasSubstr(root_.native()));
  EXPECT_THAT(log.lines()[0], ::testing::HasSubstr("max_user_watches"));
  // The root's own watch failing is an error.
  base::TempDir other;
  EXPECT_FALSE(w->watch(fs::canonical(other.path())));
}

TEST_F(RecursiveWatcherTest, OverflowReportsTheRootsAndRescans) {
  auto w = make();
  ASSERT_TRUE(w->watch(root_));
  w->inject_overflow_for_testing();
  EXPECT_TRUE(rec_.wait_for(ChangeKind::Overflow, root_));
}

TEST_F(RecursiveWatcherTest, UnwatchStopsReports) {
  auto w = make();
  ASSERT_TRUE(w->watch(root_));
  w->unwatch(root_);
  EXPECT_EQ(w->watch_count(), 0u);
  std::ofstream(root_ / "f") << "x";
  std::this_thread::sleep_for(200ms);  // nothing may arrive in a while
  EXPECT_TRUE(rec_.all().empty());
}

}  // namespace
}  // namespace platform::file_events
