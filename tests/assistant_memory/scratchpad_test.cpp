// Scratch folders on a temporary base folder, with the clock injected.
#include "assistant_memory/scratchpad.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/log_capture.h"
#include "base/io_error.h"
#include "base/temp_home.h"
#include "support/fake_backend.h"
#include "support/files.h"
#include "workspace_access/access_state.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_file;

// Runs each test on a base folder below a temporary one, which does not exist until the code under
// test or the test makes it. Time comes from the fake clock, so ages and marker contents are
// exact.
class ScratchpadTest : public ::testing::Test {
 protected:
  // The clock is installed for the whole process and is a member of this fixture, so TearDown must
  // take it out again before the fixture is destroyed; otherwise later code would read a dead
  // clock.
  void SetUp() override { base::set_clock_for_testing(&clock_); }
  void TearDown() override { base::set_clock_for_testing(nullptr); }
  fs::path base() const { return dir_.path() / "scratchpad"; }
  // A failure is recorded but does not stop the test, as ASSERT cannot be used in a function with
  // a result; the caller then goes on with an empty path.
  fs::path ensure(std::string_view id) {
    auto dir = assistant_memory::scratchpad::ensure_in(base(), id);
    EXPECT_TRUE(dir) << dir.error();
    return dir ? *dir : fs::path();
  }
  // Whole seconds since the epoch, the same number the marker file holds as text.
  long long clock_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.system_now().time_since_epoch()).count();
  }
  // Sets the time of the entry itself and not of a link's target. Fractions of a second are
  // dropped, so ages built from whole seconds stay exact as long as the clock stands on a whole
  // second.
  static void set_mtime(const fs::path& p, std::chrono::system_clock::time_point at) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    const timespec times[2] = {{s, 0}, {s, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  }
  // Uses lstat so that a link left in place of a folder shows its own mode. The mask keeps the
  // set-id and sticky bits, so a stray one fails the comparison too.
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  base::FakeClock clock_;
  base::TempDir dir_;
};

TEST_F(ScratchpadTest, IdRule) {
  const struct {
    std::string id;
    // Letters, digits, "-" and "_" are accepted, from 1 to 128 bytes. With no dot and no slash
    // allowed, an id can neither leave the base folder nor collide with a "<id>.last-used" marker.
    bool ok;
  } cases[] = {{"a", true},
               {"A-b_9", true},
               {std::string(128, 'x'), true},
               {"", false},
               {std::string(129, 'x'), false},
               {"a.b", false},
               {"..", false},
               {"a/b", false},
               {"a b", false},
               {"\xc3\xa4", false}};
  for (const auto& c : cases) {
    auto ensured = assistant_memory::scratchpad::ensure_in(base(), c.id);
    EXPECT_EQ(ensured.has_value(), c.ok) << c.id;
    if (!c.ok) {
      EXPECT_EQ(ensured.error(), assistant_memory::scratchpad::kBadId);
      auto deleted = assistant_memory::scratchpad::delete_in(base(), c.id);
      ASSERT_FALSE(deleted);
      EXPECT_EQ(deleted.error(), assistant_memory::scratchpad::kBadId);
      // Adopting takes two ids; the bad one is tried in each place beside a good one.
      for (auto [from, to] : {std::pair{c.id, std::string("ok")}, std::pair{std::string("ok"), c.id}}) {
        auto adopted = assistant_memory::scratchpad::adopt_in(base(), from, to);
        ASSERT_FALSE(adopted) << from << " -> " << to;
        EXPECT_EQ(adopted.error(), assistant_memory::scratchpad::kBadId);
      }
    }
  }
  // Both ids are checked before anything is made: a good target beside a bad source must not leave
  // a folder behind.
  EXPECT_FALSE(fs::exists(base() / "ok"));
}

TEST_F(ScratchpadTest, EnsureMakesPrivateFolderAndRewritesTheMarker) {
  const auto dir = ensure("c1");
  // The returned path is the resolved one, so callers can compare it with other resolved paths.
  EXPECT_EQ(dir, fs::canonical(base() / "c1"));
  EXPECT_EQ(mode_of(base()), 0700u);
  EXPECT_EQ(mode_of(base() / "c1"), 0700u);
  // The marker lies beside the folder and not in it, so the folder's content stays entirely the
  // user's.
  EXPECT_EQ(read_file(base() / "c1.last-used"), std::to_string(clock_secs()));
  std::ofstream(dir / "work.txt") << "kept";
  // Without the step forward the second marker would hold the same number as the first, and a
  // missing rewrite would go unnoticed.
  clock_.advance(90s);
  EXPECT_EQ(ensure("c1"), dir);
  EXPECT_EQ(read_file(base() / "c1.last-used"), std::to_string(clock_secs()));
  EXPECT_EQ(read_file(dir / "work.txt"), "kept");
}

TEST_F(ScratchpadTest, EnsureNarrowsFoldersFoundWider) {
  fs::create_directories(base() / "c1");
  // The modes are set with chmod because the umask would narrow those given when a folder is made.
  ASSERT_EQ(::chmod(base().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((base() / "c1").c_str(), 0777), 0);
  ensure("c1");
  EXPECT_EQ(mode_of(base()), 0700u);
  EXPECT_EQ(mode_of(base() / "c1"), 0700u);
}

TEST_F(ScratchpadTest, ALinkOrFileAtTheFolderPlaceIsReplacedItsTargetUntouched) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "secret") << "s";
  ::chmod(outside.c_str(), 0755);
  fs::create_directories(base());
  fs::create_directory_symlink(outside, base() / "c1");
  // The second id has a plain file in its place, which must give way to a folder just as the link
  // does.
  std::ofstream(base() / "c2") << "plain";
  for (auto id : {"c1", "c2"}) {
    const auto dir = ensure(id);
    // The id is appended after resolving the base. Resolving the whole path would follow a link
    // that was still there and hide it.
    EXPECT_EQ(dir, fs::canonical(base()) / id);
    EXPECT_FALSE(fs::is_symlink(base() / id));
    EXPECT_TRUE(fs::is_directory(base() / id));
    EXPECT_EQ(mode_of(base() / id), 0700u);
  }
  EXPECT_EQ(read_file(outside / "secret"), "s");
  // Narrowing the folder to 0700 through the link would have changed this mode, so 0755 shows that
  // the link went before the mode was set.
  EXPECT_EQ(mode_of(outside), 0755u);
}

TEST_F(ScratchpadTest, AdoptMovesOnlyARealFolderOntoNothing) {
  // Same id: an ensure.
  auto same = assistant_memory::scratchpad::adopt_in(base(), "a", "a");
  ASSERT_TRUE(same) << same.error();
  // An empty moved_from tells the caller that nothing moved and that no stored path needs
  // changing.
  EXPECT_FALSE(same->moved_from);
  EXPECT_EQ(same->target, fs::canonical(base() / "a"));

  // Missing source: an ensure of the target.
  auto fresh = assistant_memory::scratchpad::adopt_in(base(), "none", "b");
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_FALSE(fresh->moved_from);
  EXPECT_TRUE(fs::is_directory(base() / "b"));
  // A missing source is not made on the way, so asking for it leaves no empty folder behind.
  EXPECT_FALSE(fs::exists(base() / "none"));

  // Existing target: both stay.
  std::ofstream(base() / "a" / "from-a") << "1";
  // An existing target wins: contents are not merged, and the source keeps its folder and its
  // marker.
  auto kept = assistant_memory::scratchpad::adopt_in(base(), "a", "b");
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_FALSE(kept->moved_from);
  EXPECT_EQ(kept->target, fs::canonical(base() / "b"));
  EXPECT_TRUE(fs::exists(base() / "a" / "from-a"));
  EXPECT_TRUE(fs::exists(base() / "a.last-used"));
  EXPECT_FALSE(fs::exists(base() / "b" / "from-a"));

  // A move: content follows, the old marker goes, the target's is new.
  const auto old_path = fs::canonical(base() / "a");
  // Moves time on so that the marker of c can be told from one that was merely renamed along with
  // the folder.
  clock_.advance(60s);
  auto moved = assistant_memory::scratchpad::adopt_in(base(), "a", "c");
  ASSERT_TRUE(moved) << moved.error();
  ASSERT_TRUE(moved->moved_from);
  // The old path was resolved before the move; afterwards it no longer exists and could not be
  // resolved.
  EXPECT_EQ(*moved->moved_from, old_path);
  EXPECT_EQ(moved->target, fs::canonical(base() / "c"));
  EXPECT_EQ(read_file(base() / "c" / "from-a"), "1");
  EXPECT_FALSE(fs::exists(base() / "a"));
  EXPECT_FALSE(fs::exists(base() / "a.last-used"));
  EXPECT_EQ(read_file(base() / "c.last-used"), std::to_string(clock_secs()));
}

TEST_F(ScratchpadTest, AdoptNeverMovesALinkedSource) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "f") << "x";
  fs::create_directories(base());
  fs::create_directory_symlink(outside, base() / "a");
  // A link in the source's place counts as no source at all: the target is made fresh, and the
  // call succeeds without a move.
  auto adopted = assistant_memory::scratchpad::adopt_in(base(), "a", "b");
  ASSERT_TRUE(adopted) << adopted.error();
  EXPECT_FALSE(adopted->moved_from);
  EXPECT_TRUE(fs::is_symlink(base() / "a"));
  // Had the link been moved or followed, the outside file would be visible below the target.
  EXPECT_FALSE(fs::exists(base() / "b" / "f"));
}

TEST_F(ScratchpadTest, DeleteRemovesFolderAndMarkerButNoLinkTarget) {
  auto none = assistant_memory::scratchpad::delete_in(base(), "missing");
  ASSERT_TRUE(none) << none.error();
  // Success with an empty inner value means there was nothing to delete; an error is kept for ids
  // that are refused and removals that fail.
  EXPECT_FALSE(*none);

  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "f") << "x";
  const auto dir = ensure("c1");
  // A link inside the folder must be unlinked as an entry. Walking into it would delete the
  // outside file.
  fs::create_directory_symlink(outside, dir / "link");
  auto gone = assistant_memory::scratchpad::delete_in(base(), "c1");
  ASSERT_TRUE(gone) << gone.error();
  ASSERT_TRUE(*gone);
  // The first star opens the result, the second the optional path of the folder that was removed.
  EXPECT_EQ(**gone, dir);
  EXPECT_FALSE(fs::exists(base() / "c1"));
  EXPECT_FALSE(fs::exists(base() / "c1.last-used"));
  EXPECT_EQ(read_file(outside / "f"), "x");

  fs::create_directory_symlink(outside, base() / "c2");
  auto link = assistant_memory::scratchpad::delete_in(base(), "c2");
  ASSERT_TRUE(link) << link.error();
  // symlink_status looks at the entry itself, so a link left behind would still count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(base() / "c2")));
  EXPECT_EQ(read_file(outside / "f"), "x");
}

// A base folder reached through a link serves for deleting as it did for making the folder.
TEST_F(ScratchpadTest, DeleteWorksBelowALinkedBase) {
  const fs::path real = dir_.path() / "real-base";
  fs::create_directories(real);
  fs::create_directory_symlink(real, base());
  const auto dir = ensure("c1");
  // Nested content makes the removal go down several levels below the linked base.
  fs::create_directories(dir / "a" / "b");
  std::ofstream(dir / "a" / "b" / "f") << "x";
  auto gone = assistant_memory::scratchpad::delete_in(base(), "c1");
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_FALSE(fs::exists(real / "c1"));
  EXPECT_FALSE(fs::exists(real / "c1.last-used"));
  // The base link is the place where the folder is found and stays, unlike a link in the place of
  // an id.
  EXPECT_TRUE(fs::is_symlink(base()));
}

// A folder goes when the newer of its own time and its marker's time is more than the limit ago.
// With a limit of kMaxAge, an age of exactly kMaxAge stays and one second more is removed.
TEST_F(ScratchpadTest, SweepByTheLaterOfMarkerAndFolderTime) {
  const auto now = clock_.system_now();
  const struct {
    std::string id;
    // No marker age means the marker is deleted, so the folder's own time decides alone. A
    // negative age puts the time in the future, which must count as recent.
    std::optional<std::chrono::seconds> marker_age, folder_age;
    bool removed;
  } cases[] = {
      {"exact", assistant_memory::scratchpad::kMaxAge, assistant_memory::scratchpad::kMaxAge, false},
      {"older", assistant_memory::scratchpad::kMaxAge + 1s, assistant_memory::scratchpad::kMaxAge + 1s, true},
      {"future", -3600s, -3600s, false},
      {"recentfolder", assistant_memory::scratchpad::kMaxAge + 1s, 10s, false},
      {"recentmarker", 10s, assistant_memory::scratchpad::kMaxAge + 1s, false},
      {"nomarker-old", std::nullopt, assistant_memory::scratchpad::kMaxAge + 1s, true},
      {"nomarker-new", std::nullopt, 10s, false},
  };
  std::vector<fs::path> expected;
  for (const auto& c : cases) {
    const auto dir = ensure(c.id);
    if (c.marker_age) {
      // ensure has just written a marker, so its age is set afterwards.
      set_mtime(base() / (c.id + ".last-used"), now - *c.marker_age);
    } else {
      fs::remove(base() / (c.id + ".last-used"));
    }
    // The folder's time comes last, after ensure has finished with the folder, as changes inside a
    // folder renew its time.
    set_mtime(dir, now - *c.folder_age);
    if (c.removed) expected.push_back(dir);
  }
  std::ofstream(base() / "orphan.last-used") << "1";
  std::ofstream(base() / ".DS_Store") << "x";
  // A name with dots is no valid id, so the folder is not the sweep's to judge, whatever its age.
  fs::create_directories(base() / "not.an.id");

  auto removed = assistant_memory::scratchpad::sweep_in(base(), now, assistant_memory::scratchpad::kMaxAge);
  // The order in which a folder's entries are read is not fixed, so both lists are sorted before
  // comparing.
  std::sort(removed.begin(), removed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(base() / c.id), !c.removed) << c.id;
    if (c.removed) {
      EXPECT_FALSE(fs::exists(base() / (c.id + ".last-used"))) << c.id;
    }
  }
  // A marker without a folder is cleaned up too, but it is not in the returned list, which names
  // folders.
  EXPECT_FALSE(fs::exists(base() / "orphan.last-used"));
  EXPECT_TRUE(fs::exists(base() / ".DS_Store"));
  EXPECT_TRUE(fs::exists(base() / "not.an.id"));
  EXPECT_TRUE(assistant_memory::scratchpad::sweep_in(dir_.path() / "absent", now, assistant_memory::scratchpad::kMaxAge)
                  .empty());
}

// A folder that cannot be deleted is reported and the sweep goes on with the others.
TEST_F(ScratchpadTest, SweepReportsAFailedRemovalAndGoesOn) {
  const auto now = clock_.system_now();
  const auto stuck = ensure("stuck");
  const auto old = ensure("old");
  // A marker that is a folder with content cannot be unlinked, even by root.
  fs::remove(base() / "stuck.last-used");
  fs::create_directories(base() / "stuck.last-used" / "x");
  // Ages are set after everything is in place: making the entry "x" renews the time of the folder
  // around it, and a recent marker would keep "stuck" from being swept at all.
  for (const auto& p : {base() / "stuck.last-used", stuck, base() / "old.last-used", old}) {
    set_mtime(p, now - assistant_memory::scratchpad::kMaxAge - 1s);
  }
  base::LogCapture log;
  // The folder whose removal failed is missing from the result, so a caller does not take it for
  // gone.
  EXPECT_EQ(assistant_memory::scratchpad::sweep_in(base(), now, assistant_memory::scratchpad::kMaxAge),
            std::vector<fs::path>{old});
  EXPECT_FALSE(fs::exists(old));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // Unlinking a folder gives EISDIR on Linux. The line names the id and not the full path.
  EXPECT_EQ(lines[0], "[scratchpad] Aufräumen fehlgeschlagen für stuck: " + base::os_error_text(EISDIR));
}

// The application's sweep on the fake clock: a pass at once, then every period, none after the
// exit; each removed folder is forgotten as a scratch root.
TEST_F(ScratchpadTest, TheSweepRunsAtStartThenEveryPeriodAndForgetsRemovedFolders) {
  const auto old_dir = ensure("old");
  const auto soon_dir = ensure("soon");
  const auto late_dir = ensure("late");
  // Sets marker and folder alike, because the later of the two decides and one recent time would
  // keep the folder.
  const auto age = [&](const std::string& id, std::chrono::seconds by) {
    set_mtime(base() / (id + ".last-used"), clock_.system_now() - by);
    set_mtime(base() / id, clock_.system_now() - by);
  };
  age("old", assistant_memory::scratchpad::kMaxAge + 1s);
  // One hour short of the limit: the pass at the start must keep it, and the next pass must find
  // it too old. This needs kSweepPeriod to be longer than that hour.
  age("soon", assistant_memory::scratchpad::kMaxAge - 1h);
  {
    // The inner block ends the application, its state and the backend while the fake clock is
    // still installed.
    test_support::FakeBackend backend({"main"});
    framework::AppPaths paths;
    paths.data_dir = dir_.path();
    framework::App app(paths, &backend);
    // The test keeps its own share of the state, so it can read the scratch roots while the
    // application uses the same object.
    auto state = std::make_shared<workspace_access::ZorivuState>();
    ASSERT_TRUE(app.states().manage(state, "state"));
    for (const auto& d : {old_dir, soon_dir, late_dir}) state->register_scratch(d);
    // Sorted copies make the comparison independent of the order in which the state keeps its
    // roots.
    const auto roots = [&] {
      auto r = state->scratch_roots();
      std::sort(r.begin(), r.end());
      return r;
    };
    assistant_memory::scratchpad::init(app);
    clock_.advance(0s);  // waits for the first pass
    EXPECT_FALSE(fs::exists(old_dir));
    EXPECT_TRUE(fs::exists(soon_dir));
    std::vector<fs::path> left{late_dir, soon_dir};
    std::sort(left.begin(), left.end());
    // The root is forgotten in the same pass that removes the folder, so no access right outlives
    // it.
    EXPECT_EQ(roots(), left);
    // One second before the period ends nothing may have happened yet; the last second then brings
    // the second pass.
    clock_.advance(assistant_memory::scratchpad::kSweepPeriod - 1s);
    EXPECT_TRUE(fs::exists(soon_dir));
    clock_.advance(1s);
    EXPECT_FALSE(fs::exists(soon_dir));
    EXPECT_EQ(roots(), std::vector<fs::path>{late_dir});
    framework::RunEvent exit{framework::RunEventKind::Exit, 0};
    // Exit ends the sweep while the application object still exists, so it is the event that stops
    // it and not the destructor.
    app.deliver_run_event(exit);
    age("late", assistant_memory::scratchpad::kMaxAge + 1s);
    // The last folder is now old enough, and two whole periods go by: a sweep still running would
    // have removed it.
    clock_.advance(assistant_memory::scratchpad::kSweepPeriod * 2);
    EXPECT_TRUE(fs::exists(late_dir));
  }
}

}  // namespace
