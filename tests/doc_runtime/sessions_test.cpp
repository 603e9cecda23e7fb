/*
 * Tests the life of a session on disk: opening, adopting under a new id, deleting, and sweeping by
 * age. A session is a folder named after its id, a last-used marker beside it and, in some cases,
 * a ledger file under the same root, and each operation has to treat these parts together. The
 * functions take the root as an argument and the fixture installs a fake clock, so the tests
 * control both place and time. The last test runs the sweep inside the application.
 */
#include "doc_runtime/sessions/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "base/clock.h"
#include "base/temp_home.h"
#include "framework/app.h"
#include "support/fake_backend.h"
#include "support/doc_runtime/fs_helpers.h"
#include "doc_runtime/paths.h"
#include "doc_runtime/sessions/internal/ledger_path.h"
#include "doc_runtime/sessions/skills.h"

namespace doc_runtime::session {
namespace {

namespace fs = std::filesystem;
using namespace doc_runtime::testing;
using namespace std::chrono_literals;

// Sets access and modification time alike, and for a link those of the link itself. Creating or
// removing an entry in a folder renews the folder's time, so call this after the content is
// complete.
void set_mtime(const fs::path& p, std::int64_t unix_seconds) {
  timespec times[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// The umask and the clock belong to the whole process, so the fixture sets them before each test
// and puts them back afterwards.
class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    // With this mask a folder made with 0777 would come out as 0755. The stricter modes the tests
    // expect must therefore be set by the code itself.
    old_umask_ = ::umask(022);
    root_ = fs::canonical(tmp_.path()) / "data" / "doc-runtime";
    clock_.set_system(std::chrono::system_clock::time_point(1'800'000'000s));
    base::set_clock_for_testing(&clock_);
  }
  void TearDown() override {
    // TearDown runs before the members are destroyed, so the process never keeps a pointer to a
    // dead clock.
    base::set_clock_for_testing(nullptr);
    ::umask(old_umask_);
  }
  fs::path sessions() const { return root_ / "sessions"; }

  base::TempDir tmp_;
  base::FakeClock clock_;
  fs::path root_;
  mode_t old_umask_ = 0;
};

TEST_F(Sessions, FreshFoldersGetTheirModesUnderUmask022) {
  auto s = open_under(root_, "conv", RuntimeKind::Vm);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(mode_of(root_), 0700u);
  EXPECT_EQ(mode_of(root_ / "host-tmp"), 0700u);
  // With 0711, other users can pass through to a name they know but cannot list the folder. The
  // session's own subfolders are closed to them entirely.
  EXPECT_EQ(mode_of(sessions()), 0711u);
  EXPECT_EQ(mode_of(sessions() / "conv"), 0711u);
  for (const char* sub : {"uploads", "outputs", "tmp"}) EXPECT_EQ(mode_of(sessions() / "conv" / sub), 0700u) << sub;
  // A VM session reads the shared store; it has no skills folder of its own.
  EXPECT_FALSE(fs::exists(sessions() / "conv" / "skills"));
  EXPECT_EQ(s->skills, root_ / "skills");
  EXPECT_TRUE(fs::is_directory(root_ / "skills"));
  EXPECT_EQ(s->root, sessions() / "conv");
  EXPECT_EQ(s->host_tmp, root_ / "host-tmp");
  EXPECT_EQ(slurp(sessions() / "conv.last-used"), "1800000000");

  auto local = open_under(root_, "conv2", RuntimeKind::Local);
  ASSERT_TRUE(local) << local.error().message;
  // A local session works on its own copy of the skills, so both paths are the same; the VM
  // session above points to the shared store.
  EXPECT_EQ(local->skills, local->skills_copy);
  EXPECT_TRUE(fs::is_directory(sessions() / "conv2" / "skills"));
}

TEST_F(Sessions, RootIsTightenedOnEveryOpenWhileSessionModesStay) {
  ASSERT_TRUE(open_under(root_, "conv", RuntimeKind::Vm));
  ::chmod(root_.c_str(), 0755);
  ::chmod((root_ / "host-tmp").c_str(), 0750);
  ::chmod((sessions() / "conv").c_str(), 0755);
  ::chmod((sessions() / "conv" / "outputs").c_str(), 0750);
  // Opening again resets the root and host-tmp to 0700. The session folder and its subfolders get
  // their modes only when they are made, so the changed 0755 and 0750 remain.
  auto again = open_under(root_, "conv", RuntimeKind::Vm);
  ASSERT_TRUE(again);
  EXPECT_EQ(mode_of(root_), 0700u);
  EXPECT_EQ(mode_of(root_ / "host-tmp"), 0700u);
  EXPECT_EQ(mode_of(sessions() / "conv"), 0755u);
  EXPECT_EQ(mode_of(sessions() / "conv" / "outputs"), 0750u);
  clock_.advance(60s);
  auto third = open_under(root_, "conv", RuntimeKind::Vm);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->root, again->root);
  // Each open writes the marker anew: the start time of 1800000000 plus the 60 seconds the clock
  // was advanced.
  EXPECT_EQ(slurp(sessions() / "conv.last-used"), "1800000060");
}

TEST_F(Sessions, InvalidIdFailsAfterTheSharedFoldersExist) {
  for (std::string id : {std::string("a/b"), std::string(), std::string(129, 'a'), std::string("..")}) {
    auto s = open_under(root_, id, RuntimeKind::Local);
    ASSERT_FALSE(s) << id;
    EXPECT_EQ(s.error().code, DocErrorCode::SessionInvalid);
    EXPECT_EQ(s.error().message, "Ungültige Dialog-ID für die Dokumentumgebung.");
  }
  // The shared folders are made before the id is checked, so they exist after the failures. The
  // sessions folder must still be empty, with neither a folder nor a marker for a refused id.
  EXPECT_TRUE(fs::is_directory(root_));
  EXPECT_TRUE(fs::is_directory(root_ / "host-tmp"));
  EXPECT_TRUE(fs::is_directory(sessions()));
  EXPECT_TRUE(fs::is_empty(sessions()));
}

TEST_F(Sessions, AFileInTheSessionsPlaceIsReplaced) {
  fs::create_directories(sessions());
  // A plain file where the session folder belongs does not block the session; it gives way to a
  // folder.
  spit(sessions() / "conv", "junk");
  auto s = open_under(root_, "conv", RuntimeKind::Vm);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_TRUE(fs::is_directory(sessions() / "conv" / "uploads"));
}

TEST_F(Sessions, ALinkInASubfoldersPlaceNeverHasItsTargetChanged) {
  ASSERT_TRUE(open_under(root_, "conv", RuntimeKind::Vm));
  const fs::path outside = tmp_.path() / "outside";
  fs::create_directories(outside);
  ::chmod(outside.c_str(), 0755);
  // The plain remove works because uploads is still empty. The link then takes its place, and
  // unlike the file above it is not replaced: the open fails.
  fs::remove(sessions() / "conv" / "uploads");
  fs::create_directory_symlink(outside, sessions() / "conv" / "uploads");
  auto s = open_under(root_, "conv", RuntimeKind::Vm);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message.starts_with("Sitzungsordner nicht anlegbar: ")) << s.error().message;
  // Setting the subfolder's mode through the link would have turned this into 0700.
  EXPECT_EQ(mode_of(outside), 0755u);
}

TEST_F(Sessions, AdoptCarriesFolderMarkerAndLedger) {
  ASSERT_TRUE(open_under(root_, "A", RuntimeKind::Vm));
  spit(sessions() / "A" / "outputs" / "r.md", "report");
  fs::create_directories(root_ / "qa");
  spit(qa_ledger::ledger_path(root_, "A"), "{}");
  // All three parts move together. A folder without its marker would be aged by its own time
  // alone, and a ledger left behind would still belong to the old id.
  ASSERT_TRUE(adopt_under(root_, nullptr, "A", "B"));
  EXPECT_FALSE(fs::exists(sessions() / "A"));
  EXPECT_FALSE(fs::exists(sessions() / "A.last-used"));
  EXPECT_EQ(slurp(sessions() / "B" / "outputs" / "r.md"), "report");
  EXPECT_TRUE(fs::exists(sessions() / "B.last-used"));
  EXPECT_FALSE(fs::exists(qa_ledger::ledger_path(root_, "A")));
  EXPECT_EQ(slurp(qa_ledger::ledger_path(root_, "B")), "{}");
}

TEST_F(Sessions, AdoptKeepsBothLedgersWhenTheNewIdHasOne) {
  ASSERT_TRUE(open_under(root_, "A", RuntimeKind::Vm));
  fs::create_directories(root_ / "qa");
  spit(qa_ledger::ledger_path(root_, "A"), "a");
  spit(qa_ledger::ledger_path(root_, "B"), "b");
  // The session folder moves even though the ledger cannot. Neither ledger is overwritten, and the
  // call still reports success.
  ASSERT_TRUE(adopt_under(root_, nullptr, "A", "B"));
  EXPECT_TRUE(fs::is_directory(sessions() / "B"));
  EXPECT_EQ(slurp(qa_ledger::ledger_path(root_, "A")), "a");
  EXPECT_EQ(slurp(qa_ledger::ledger_path(root_, "B")), "b");
}

// Adopting onto an id that has a session, onto the same id or from an id without one succeeds and
// does nothing. Only an invalid id is an error.
TEST_F(Sessions, AdoptThatCannotApplyChangesNothing) {
  ASSERT_TRUE(open_under(root_, "A", RuntimeKind::Vm));
  ASSERT_TRUE(open_under(root_, "B", RuntimeKind::Vm));
  spit(sessions() / "A" / "uploads" / "a", "a");
  ASSERT_TRUE(adopt_under(root_, nullptr, "A", "B"));  // B already has a session
  ASSERT_TRUE(adopt_under(root_, nullptr, "A", "A"));
  ASSERT_TRUE(adopt_under(root_, nullptr, "none", "C"));
  EXPECT_EQ(slurp(sessions() / "A" / "uploads" / "a"), "a");
  EXPECT_FALSE(fs::exists(sessions() / "B" / "uploads" / "a"));
  EXPECT_FALSE(fs::exists(sessions() / "C"));
  EXPECT_TRUE(fs::exists(sessions() / "A.last-used"));
  auto bad = adopt_under(root_, nullptr, "A", "x/y");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, DocErrorCode::SessionInvalid);
}

TEST_F(Sessions, DeleteRemovesReadOnlySkillCopiesMarkerAndLedger) {
  const fs::path store = root_ / "skills";
  fs::create_directories(store);
  ASSERT_TRUE(skills::store(store, skills::SkillScope::System, "docx", "1", {{"SKILL.md", "x"}, {"a/b.py", "y"}}));
  auto s = open_under(root_, "conv", RuntimeKind::Local);
  ASSERT_TRUE(s) << s.error().message;
  // Makes sure that there is a read-only tree to delete. Its entries cannot be removed by an
  // ordinary user until the folder is writable again.
  ASSERT_EQ(mode_of(s->skills_copy / "system" / "docx"), 0500u);
  fs::create_directories(root_ / "qa");
  spit(qa_ledger::ledger_path(root_, "conv"), "{}");
  ASSERT_TRUE(delete_under(root_, nullptr, "conv"));
  EXPECT_FALSE(fs::exists(sessions() / "conv"));
  EXPECT_FALSE(fs::exists(sessions() / "conv.last-used"));
  EXPECT_FALSE(fs::exists(qa_ledger::ledger_path(root_, "conv")));
  // Deleting a session takes away only its copy; the shared store keeps the skill.
  EXPECT_TRUE(fs::exists(store / "system" / "docx" / "SKILL.md"));
  // Deleting a session that never existed is a success, so callers need not check first. An
  // invalid id is refused.
  EXPECT_TRUE(delete_under(root_, nullptr, "never"));
  EXPECT_EQ(delete_under(root_, nullptr, "..").error().code, DocErrorCode::SessionInvalid);
}

// Read-only trees only stop a user who is not root: run as one, the removals must open them up
// first (a store over an older version, a recopy, a delete).
TEST(SessionsUnprivileged, ReadOnlyTreesAreReplacedAndDeleted) {
  base::TempDir tmp;
  const fs::path work = fs::canonical(tmp.path()) / "work";
  fs::create_directories(work);
  // Root is not held back by permission bits, so as root the steps run in a child process that
  // gives up its rights.
  const bool root = ::geteuid() == 0;
  if (root) {
    ::chmod(tmp.path().c_str(), 0711);
    // Once the child has changed its user it can write here only as the owner. The 0711 on the
    // folder above lets it pass through.
    ASSERT_EQ(::chown(work.c_str(), 65534, 65534), 0);
  }
  // Returns 0 or the number of the step that failed. Assertions made in a forked child would not
  // reach the parent, while an exit status does.
  auto steps = [&]() -> int {
    const fs::path runtime_root = work / "doc-runtime";
    const fs::path store = runtime_root / "skills";
    if (!fs::exists(runtime_root) && !fs::create_directories(store)) return 10;
    if (!skills::store(store, skills::SkillScope::Custom, "t", "1", {{"a/b.md", "1"}})) return 11;
    if (!skills::store(store, skills::SkillScope::Custom, "t", "2", {{"a/b.md", "2"}})) return 12;
    if (!open_under(runtime_root, "conv", RuntimeKind::Local)) return 13;
    // The third version has c.md in place of b.md. The next open must replace the session's
    // read-only copy with it, which the check for c.md confirms.
    if (!skills::store(store, skills::SkillScope::Custom, "t", "3", {{"a/c.md", "3"}})) return 14;
    auto again = open_under(runtime_root, "conv", RuntimeKind::Local);
    if (!again || !fs::exists(again->skills_copy / "custom" / "t" / "a" / "c.md")) return 15;
    if (!delete_under(runtime_root, nullptr, "conv")) return 16;
    if (fs::exists(runtime_root / "sessions" / "conv")) return 17;
    return 0;
  };
  int status = 0;
  if (root) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The user id goes last, since after it the process may no longer change its groups. The
      // child leaves through _exit, so the objects it shares with the parent by the fork are not
      // destroyed twice.
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      ::_exit(steps());
    }
    int wait_status = 0;
    ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
    // A child killed by a signal has no exit status to read, so this has to be checked first.
    ASSERT_TRUE(WIFEXITED(wait_status));
    status = WEXITSTATUS(wait_status);
  } else {
    status = steps();
  }
  EXPECT_EQ(status, 0) << "failed at step " << status;
  // Opened up so the fixture can go.
  skills::set_writable(work);
}

TEST(SessionSweepRule, AgeTable) {
  constexpr std::int64_t now = 2'000'000'000;
  // The later of the two known times counts, and one known time decides alone. With a marker
  // 604,801 seconds old and a folder changed 10 seconds ago the age is 10, so the session stays.
  struct Case {
    std::optional<std::int64_t> marker, own;
    bool gone;
  };
  // The limit is exclusive: an age of exactly 604,800 seconds is kept, and one second more is
  // gone.
  const Case cases[] = {
      {now - 604'800, std::nullopt, false}, {now - 604'801, std::nullopt, true}, {std::nullopt, now - 604'801, true},
      {now - 604'801, now - 10, false},  // the folder changed more recently than its marker
      {now - 10, now - 700'000, false},     {now + 1000, std::nullopt, false},  // a last use in the future
      {std::nullopt, std::nullopt, false},                                      // neither time could be read: kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unused_too_long(c.marker, c.own, now), c.gone) << c.marker.value_or(-1) << " " << c.own.value_or(-1);
  }
}

TEST_F(Sessions, SweepDeletesOnlyWhatWasUnusedTooLong) {
  constexpr std::int64_t now = 1'800'000'000;
  for (const char* id : {"fresh", "old", "nomarker"}) ASSERT_TRUE(open_under(root_, id, RuntimeKind::Vm));
  fs::create_directories(root_ / "qa");
  spit(qa_ledger::ledger_path(root_, "old"), "{}");
  set_mtime(sessions() / "fresh", now - 604'800);
  // Folder and marker both get the old time, because the newer one decides. The "fresh" session
  // sits exactly on the limit and stays; "old" is one second past it.
  set_mtime(sessions() / "fresh.last-used", now - 604'800);
  set_mtime(sessions() / "old", now - 604'801);
  set_mtime(sessions() / "old.last-used", now - 604'801);
  // Without a marker the folder's own time is used, and 700,000 seconds is over the limit.
  fs::remove(sessions() / "nomarker.last-used");
  set_mtime(sessions() / "nomarker", now - 700'000);
  // A marker with no folder beside it is cleaned up as well.
  spit(sessions() / "lone.last-used", "1");
  spit(sessions() / "not valid.last-used", "1");
  spit(sessions() / ".DS_Store", "");
  spit(sessions() / "x.y", "");
  // These names are not session ids, so the sweep must leave them alone however old they are. The
  // time of 1 rules out that they stay merely for being recent.
  set_mtime(sessions() / "not valid.last-used", 1);
  set_mtime(sessions() / "x.y", 1);
  sweep_under(root_, nullptr, now);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(sessions())) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"fresh", "fresh.last-used", "not valid.last-used", ".DS_Store", "x.y"}));
  EXPECT_FALSE(fs::exists(qa_ledger::ledger_path(root_, "old")));
}

}  // namespace
}  // namespace doc_runtime::session

namespace doc_runtime::session {
namespace {

// The running application's sweep, on the fake clock: once at start-up, then every six hours,
// none after the exit.
TEST(SessionSweepThread, RunsAtStartUpThenEverySixHoursUntilTheExit) {
  base::TempDir tmp;
  base::FakeClock clock;
  base::set_clock_for_testing(&clock);
  const fs::path sessions = fs::canonical(tmp.path()) / "doc-runtime" / "sessions";
  // The folder's content is made first, as that renews its time. The age is counted from the fake
  // clock, the same time the application's sweep goes by.
  const auto aged = [&](const std::string& id, std::int64_t age) {
    fs::create_directories(sessions / id / "outputs");
    spit(sessions / (id + ".last-used"), "0");
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
    set_mtime(sessions / id, now - age);
    set_mtime(sessions / (id + ".last-used"), now - age);
  };
  aged("old", kUnusedSeconds + 1);
  // One hour short of the limit: kept by the sweep at start-up, and five hours past the limit when
  // the next one comes.
  aged("soon", kUnusedSeconds - 3600);
  {
    // This scope ends the application before the fake clock is taken away below.
    test_support::FakeBackend backend({"main"});
    framework::AppPaths paths;
    paths.data_dir = fs::canonical(tmp.path());
    framework::App app(paths, &backend);
    init(app);
    clock.advance(0s);  // waits for the first sweep
    EXPECT_FALSE(fs::exists(sessions / "old"));
    EXPECT_TRUE(fs::exists(sessions / "soon"));
    // By now "soon" is well over the limit but still there, because nothing is deleted between two
    // sweeps. The one second that follows completes the period.
    clock.advance(std::chrono::seconds(kSweepPeriodSeconds - 1));
    EXPECT_TRUE(fs::exists(sessions / "soon"));
    clock.advance(1s);
    EXPECT_FALSE(fs::exists(sessions / "soon"));
    EXPECT_FALSE(fs::exists(sessions / "soon.last-used"));
    framework::RunEvent exit{framework::RunEventKind::Exit, 0};
    app.deliver_run_event(exit);
    aged("late", kUnusedSeconds + 1);
    // Two full periods would have brought another sweep, and "late" is already past the limit, so
    // its survival shows that the exit ended the sweeping.
    clock.advance(std::chrono::seconds(kSweepPeriodSeconds * 2));
    EXPECT_TRUE(fs::exists(sessions / "late"));
  }
  base::set_clock_for_testing(nullptr);
}

}  // namespace
}  // namespace doc_runtime::session
