// Write leases: which entries carry an attribution, the lease life on an injected clock, path
// states, and the after-states recorded when a lease closes.
#include "file_history/leases.h"

#include <sys/stat.h>
#include <unistd.h>

#include "file_history/captures.h"
#include "support/file_history/fixture.h"

namespace file_history::test {
namespace {

constexpr auto kCode = workspace_core::Scope::Code;
constexpr auto kOther = workspace_core::Scope::Didazo;

TEST_F(HistoryTest, LeasesAttributeOnlyWhenAllLiveLeasesOfTheScopeAgree) {
  base::FakeClock clock;
  base::set_clock_for_testing(&clock);
  EXPECT_EQ(current_attribution(*store_, kCode), std::nullopt);

  (void)file_history_begin_write(*store_, kCode, "conv", "t1");
  (void)file_history_begin_write(*store_, kCode, "conv", "t1");
  (void)file_history_begin_write(*store_, kOther, "elsewhere", std::nullopt);
  EXPECT_EQ(current_attribution(*store_, kCode), (EntryAttribution{"conv", "t1"}));
  EXPECT_EQ(current_attribution(*store_, kOther), (EntryAttribution{"elsewhere", std::nullopt}));

  auto differing = file_history_begin_write(*store_, kCode, "conv", "t2");
  EXPECT_EQ(current_attribution(*store_, kCode), std::nullopt);
  ASSERT_TRUE(take_lease(*store_, differing));
  EXPECT_FALSE(take_lease(*store_, differing));
  auto without_turn = file_history_begin_write(*store_, kCode, "conv", std::nullopt);
  EXPECT_EQ(current_attribution(*store_, kCode), std::nullopt);
  ASSERT_TRUE(take_lease(*store_, without_turn));

  // A capture made now carries the attribution.
  auto id = capture_before_write_inner(*store_, kCode, admitted(work_ / "n.txt"), "writeFile");
  ASSERT_TRUE(id && *id);
  ASSERT_EQ(index().size(), 1u);
  EXPECT_EQ(index()[0].attribution, (EntryAttribution{"conv", "t1"}));

  // An hour on the lease still counts; a millisecond later it no longer does.
  clock.advance(std::chrono::milliseconds(kLeaseLifetimeMs));
  EXPECT_EQ(current_attribution(*store_, kCode), (EntryAttribution{"conv", "t1"}));
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(current_attribution(*store_, kCode), std::nullopt);
  // The next opening drops the expired ones; a fresh lease attributes alone.
  (void)file_history_begin_write(*store_, kCode, "conv", "t9");
  EXPECT_EQ(current_attribution(*store_, kCode), (EntryAttribution{"conv", "t9"}));
}

TEST(PathState, FingerprintsWhatStandsAtThePath) {
  base::TempDir tmp;
  const fs::path d = tmp.path();
  write_file(d / "empty", "");
  write_file(d / "abc", "abc");
  fs::create_symlink("abc", d / "link");
  fs::create_directories(d / "folder" / "inner");
  fs::create_directory_symlink("folder", d / "folder-link");
  ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::string state;
  } cases[] = {
      {d / "missing", "absent"},
      {d / "folder", "dir"},
      {d / "empty", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {d / "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {d / "link", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {d / "folder-link", "unreadable"},
      // A pipe answers at once instead of waiting for a writer.
      {d / "pipe", "unreadable"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_state(c.path), c.state) << c.path;

  write_file(d / "locked", "secret");
  ::chmod((d / "locked").c_str(), 0);
  ::chmod(d.c_str(), 0755);
  auto got = run_as_nobody([&] { return path_state(d / "locked"); });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "unreadable");
}

TEST_F(HistoryTest, ClosingALeaseRecordsTheAfterStatesOfItsEntriesOnly) {
  write_file(work_ / "a.txt", "before");
  auto lease = file_history_begin_write(*store_, kCode, "conv", std::nullopt);
  ASSERT_TRUE(capture_before_write_inner(*store_, kCode, admitted(work_ / "a.txt"), "editFile"));
  write_file(work_ / "a.txt", "abc");
  ASSERT_TRUE(capture_before_write_inner(*store_, kCode, admitted(work_ / "a.txt"), "editFile"));
  write_file(work_ / "a.txt", "abc");
  auto taken = take_lease(*store_, lease);
  ASSERT_TRUE(taken);
  // Another turn's entry, made under a lease with a turn id, is not this lease's.
  auto other = file_history_begin_write(*store_, kCode, "conv", "t1");
  ASSERT_TRUE(capture_before_write_inner(*store_, kCode, admitted(work_ / "b.txt"), "writeFile"));
  ASSERT_TRUE(take_lease(*store_, other));

  record_after_states(*store_, kCode, {taken->conversation_id, taken->turn_id}, taken->opened_at_ms);
  auto entries = index();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].after_sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(entries[1].after_sha256, entries[0].after_sha256);
  EXPECT_EQ(entries[2].after_sha256, std::nullopt);

  // A lease whose entries name nothing leaves the index file as it is.
  const auto before = fs::last_write_time(folder() / "index.json");
  const std::string bytes = read_file(folder() / "index.json");
  record_after_states(*store_, kCode, {"nobody's", std::nullopt}, 0);
  EXPECT_EQ(fs::last_write_time(folder() / "index.json"), before);
  EXPECT_EQ(read_file(folder() / "index.json"), bytes);
}

}  // namespace
}  // namespace file_history::test
