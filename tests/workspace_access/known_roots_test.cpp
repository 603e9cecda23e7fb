/*
 * Checks how the approved and held-back folders are read from and saved to JSON state files in a
 * temporary folder, along with the unrestricted-access switches kept beside them. Most tests point
 * a fresh object at the folder with init, change it, drain the writer and then look at the file's
 * text, inode or mode bits. The writer is reached through a free function and is not owned by the
 * object under test, so the last test can drive it directly with its own snapshots. Log lines
 * count as part of the behaviour: a bad file or a failed write must yield exactly one.
 */
#include "workspace_access/known_roots.h"

#include <sys/stat.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/temp_home.h"
#include "support/workspace_access/test_support.h"
#include "workspace_access/access_state.h"
#include "workspace_access/internal/state_file_writer.h"

namespace workspace_access {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::read_file;
using testing::write_file;

class KnownRootsTest : public ::testing::Test {
 protected:
  // The name is fixed below the folder given to init, so a test can place a file here before init
  // or read it afterwards.
  fs::path file() const { return dir_.path() / "zorivu-approved-roots.json"; }
  // Needed before checks that nothing was written as well: a missing file or an unchanged inode
  // proves something only once no write is pending.
  void settle() { internal::state_file_writer().drain(); }
  // Zero stands for a failed stat. Compare two results only after ruling out zero, or two missing
  // files would look like one unchanged file.
  ino_t inode() const {
    struct stat st {};
    return ::stat(file().c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // The parser throws on broken JSON, so a half-written file cannot pass as an empty one. Sets
  // drop order and duplicates. A scope with an empty array gets no key at all: {"zorivu":[]}
  // yields an empty map.
  std::map<std::string, std::set<std::string>> on_disk() const {
    std::map<std::string, std::set<std::string>> out;
    const auto doc = nlohmann::json::parse(read_file(file()));
    for (auto& [k, v] : doc.items())
      for (auto& e : v) out[k].insert(e.get<std::string>());
    return out;
  }
  // The writer's temporaries start with a dot, so any such name that remains points to a write
  // that was not finished by its rename.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      if (e.path().filename().native().starts_with(".")) out.push_back(e.path().filename());
    return out;
  }

  base::TempDir dir_;
};

// Reading must not create the file. settle comes before the look at the disk so that a queued
// write would be noticed.
TEST_F(KnownRootsTest, NoFilesMeansNothingApprovedAndNothingWritten) {
  ZorivuKnownRoots roots;
  roots.init(dir_.path());
  EXPECT_TRUE(roots.approved_snapshot().empty());
  EXPECT_TRUE(roots.held_back_snapshot().empty());
  settle();
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(roots.sibling_path("zorivu-dropped-roots-restored"), dir_.path() / "zorivu-dropped-roots-restored");
}

// The bare array names no scope. Its entries count for Didazo, which is stored under the key
// "zorivu", and not for Code. The first change rewrites the file as an object, and the old entry
// has to survive that.
TEST_F(KnownRootsTest, LegacyArrayReadsAsZorivuAndIsRewrittenAsObject) {
  write_file(file(), R"(["/data/D"])");
  ZorivuKnownRoots roots;
  roots.init(dir_.path());
  EXPECT_TRUE(roots.contains(workspace_core::Scope::Didazo, "/data/D"));
  EXPECT_FALSE(roots.contains(workspace_core::Scope::Code, "/data/D"));
  roots.approve(workspace_core::Scope::Code, "/data/C");
  settle();
  EXPECT_EQ(on_disk(), (std::map<std::string, std::set<std::string>>{{"code", {"/data/C"}}, {"zorivu", {"/data/D"}}}));
  EXPECT_THAT(read_file(file()), ::testing::Not(::testing::HasSubstr(" ")));  // compact
}

TEST_F(KnownRootsTest, UnreadableFileIsKeptAsideWithOneLine) {
  struct Case {
    const char* text;
    bool unreadable;
  };
  // Three ways to be unreadable: an unknown scope key, an entry that is not a string, and text
  // that is not JSON. The last row is well formed and must leave no copy and no log line.
  const Case cases[] = {{R"({"code":[],"other":[]})", true},
                        {R"({"zorivu":[1]})", true},
                        {"not json", true},
                        {R"({"code":["/a"],"zorivu":[]})", false}};
  for (const Case& c : cases) {
    // Without this the copy from the row before would still lie there and the readable row would
    // fail.
    fs::remove(file().native() + ".unreadable");
    write_file(file(), c.text);
    // Capturing begins before init, because loading is what logs, and starts afresh for each row
    // so that lines do not add up.
    LogCapture logs;
    ZorivuKnownRoots roots;
    roots.init(dir_.path());
    auto lines = logs.take();
    if (c.unreadable) {
      EXPECT_TRUE(roots.approved_snapshot().empty()) << c.text;
      EXPECT_EQ(read_file(file().native() + ".unreadable"), c.text);
      ASSERT_EQ(lines.size(), 1u) << c.text;
      EXPECT_THAT(lines[0], ::testing::StartsWith("[zorivu] ")) << lines[0];
    } else {
      EXPECT_TRUE(roots.contains(workspace_core::Scope::Code, "/a"));
      EXPECT_FALSE(fs::exists(file().native() + ".unreadable"));
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST_F(KnownRootsTest, OnlyChangesAreWritten) {
  ZorivuKnownRoots roots;
  roots.init(dir_.path());
  roots.approve(workspace_core::Scope::Didazo, "/d/one");
  settle();
  // The baseline for the three calls that follow: approving a folder already held, revoking one
  // never held, and revoking one held only by the other scope.
  const ino_t first = inode();
  ASSERT_NE(first, 0u);
  roots.approve(workspace_core::Scope::Didazo, "/d/one");
  roots.revoke(workspace_core::Scope::Didazo, "/d/never");
  roots.revoke(workspace_core::Scope::Code, "/d/one");
  settle();
  EXPECT_EQ(inode(), first);  // every write renames a new file into place
  roots.revoke(workspace_core::Scope::Didazo, "/d/one");
  settle();
  // Revoking the last folder leaves the scope's key with an empty array; the key does not vanish.
  EXPECT_EQ(read_file(file()), R"({"zorivu":[]})");
}

// Each thread adds a different folder, so a snapshot that overwrote a newer one would leave fewer
// than 50 entries.
TEST_F(KnownRootsTest, ConcurrentApprovalsAllReachTheFile) {
  ZorivuKnownRoots roots;
  roots.init(dir_.path());
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i)
    threads.emplace_back([&roots, i] { roots.approve(workspace_core::Scope::Didazo, "/f/" + std::to_string(i)); });
  for (auto& t : threads) t.join();
  settle();
  EXPECT_EQ(on_disk()["zorivu"].size(), 50u);
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

// A change returns (or calls back) only once the file holds it, whichever thread writes.
TEST_F(KnownRootsTest, ChangesAreOnDiskWhenAnswered) {
  // This test has no settle on purpose: the file is read straight after approve returns or the
  // callback has run, so a write that came later would count as missing.
  ZorivuKnownRoots roots;
  roots.init(dir_.path());
  ZorivuState state;
  state.init_unrestricted_access(dir_.path());
  std::vector<std::thread> threads;
  std::atomic<int> missing{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      const std::string folder = "/t/" + std::to_string(i);
      roots.approve(workspace_core::Scope::Code, folder);
      if (!on_disk()["code"].contains(folder)) ++missing;
      // The promise lives on this thread's stack, and the wait keeps it in scope until the
      // callback has set it. The absent "/t/never" shares the call to show that it does not hold
      // up the answer.
      std::promise<void> revoked;
      roots.revoke_then(workspace_core::Scope::Code, {folder, "/t/never"}, [&] { revoked.set_value(); });
      revoked.get_future().wait();
      if (on_disk()["code"].contains(folder)) ++missing;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(missing.load(), 0);
  const fs::path switches = dir_.path() / "zorivu-unrestricted-access.json";
  state.set_unrestricted_access(workspace_core::Scope::Didazo, true);
  EXPECT_EQ(read_file(switches), R"({"zorivu":true})");
  std::promise<void> set;
  state.set_unrestricted_access(workspace_core::Scope::Didazo, false, [&] { set.set_value(); });
  set.get_future().wait();
  EXPECT_EQ(read_file(switches), R"({"zorivu":false})");
  // A plain bool is enough, because with nothing to change the callback must have run before
  // revoke_then returns.
  bool unchanged_answered = false;
  roots.revoke_then(workspace_core::Scope::Code, {"/t/never"}, [&] { unchanged_answered = true; });
  EXPECT_TRUE(unchanged_answered);
}

TEST_F(KnownRootsTest, FailedWriteKeepsTheChangeAndSaysSoOnce) {
  // A regular file stands where a parent folder is needed, so "blocker/sub" cannot be created and
  // the write fails.
  write_file(dir_.path() / "blocker", "");
  ZorivuKnownRoots roots;
  roots.init(dir_.path() / "blocker/sub");
  // Started after init so that only the line from the failed write is counted.
  LogCapture logs;
  roots.approve(workspace_core::Scope::Didazo, "/d/x");
  settle();
  EXPECT_TRUE(roots.contains(workspace_core::Scope::Didazo, "/d/x"));
  auto lines = logs.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("[zorivu] Zustandsdatei konnte nicht geschrieben werden: "));
}

TEST_F(KnownRootsTest, HeldBackFileIsLoaded) {
  write_file(dir_.path() / "zorivu-held-back-roots.json", R"(["/h/1","/h/2"])");
  ZorivuKnownRoots roots;
  roots.init(dir_.path());
  // The held-back file is a plain array without scopes.
  EXPECT_THAT(roots.held_back_snapshot(), ::testing::UnorderedElementsAre(fs::path("/h/1"), fs::path("/h/2")));
}

// The grants and switches are the user's own: a missing data folder is made 0700, every state
// file ends 0600, and files an older version left 0644 are narrowed when read and when written.
TEST_F(KnownRootsTest, StateFilesArePrivate) {
  // With this mask, default creation would give folders 0755 (0777 less 022) and files 0644, so
  // 0700 and 0600 show that the modes are set explicitly. The mask belongs to the whole process
  // and is restored at the end.
  const mode_t old_mask = ::umask(022);
  const fs::path data = dir_.path() / "share" / "app";
  const fs::path files[] = {data / "zorivu-approved-roots.json", data / "zorivu-held-back-roots.json",
                            data / "zorivu-unrestricted-access.json"};
  // A missing file gives 0, which fails the comparison with 0600.
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  // The folder is a parameter because approving one already held writes nothing; the second round
  // needs a new folder to cause a real write.
  auto write_all = [&](const fs::path& folder) {
    ZorivuKnownRoots roots;
    roots.init(data);
    ZorivuState state;
    state.init_unrestricted_access(data);
    roots.approve(workspace_core::Scope::Code, folder);
    roots.hold_back(folder);
    state.set_unrestricted_access(workspace_core::Scope::Code, true);
    settle();
  };
  write_all("/c/1");
  EXPECT_EQ(mode_of(dir_.path() / "share"), 0700u);
  EXPECT_EQ(mode_of(data), 0700u);
  for (const auto& f : files) EXPECT_EQ(mode_of(f), 0600u) << f;

  // Only loading follows in the next block, so the narrowing seen after it comes from reading.
  for (const auto& f : files) ::chmod(f.c_str(), 0644);
  {
    ZorivuKnownRoots roots;
    roots.init(data);
    ZorivuState state;
    state.init_unrestricted_access(data);
    EXPECT_TRUE(roots.contains(workspace_core::Scope::Code, "/c/1"));
    EXPECT_TRUE(state.is_unrestricted(workspace_core::Scope::Code));
  }
  for (const auto& f : files) EXPECT_EQ(mode_of(f), 0600u) << "read: " << f;

  for (const auto& f : files) ::chmod(f.c_str(), 0644);
  // A temporary an older version left 0644 under its fixed name is not taken up: the files stay private.
  const fs::path stale = data / (".zorivu-approved-roots.json-" + std::to_string(::getpid()) + ".tmp");
  // The name carries this process's own id, so a writer that used the fixed pattern would meet
  // exactly this file.
  write_file(stale, "stale");
  ::chmod(stale.c_str(), 0644);
  write_all("/c/2");
  for (const auto& f : files) EXPECT_EQ(mode_of(f), 0600u) << "written: " << f;
  ::umask(old_mask);
}

// Snapshots handed to the writer out of order: the newest one stays.
TEST(StateFileWriterTest, OlderSnapshotsAreDropped) {
  base::TempDir dir;
  fs::path target = dir.path() / "s.json";
  auto& writer = internal::state_file_writer();
  // Both numbers are drawn before either snapshot is submitted, which allows the newer one to
  // arrive first.
  const auto older = internal::next_generation();
  const auto newer = internal::next_generation();
  writer.submit(target, newer, [&] { return internal::write_state_file(target, "new"); });
  // With the queue empty, the older snapshot cannot simply be merged away; the writer has to
  // remember the generation it last wrote for this target.
  writer.drain();
  writer.submit(target, older, [&] { return internal::write_state_file(target, "old"); });
  writer.drain();
  EXPECT_EQ(read_file(target), "new");
}

}  // namespace
}  // namespace workspace_access
