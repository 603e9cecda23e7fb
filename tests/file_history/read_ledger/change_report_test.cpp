// The report of outside changes to fully read files, and its diff, against real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/sha256.h"
#include "base/temp_home.h"
#include "file_history/internal/read_ledger_diff.h"
#include "file_history/read_ledger.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using file_history::AcceptSeen;
using file_history::ExternalChange;
using file_history::FileMeta;
using file_history::LedgerScope;
using file_history::LedgerState;
using file_history::ReadInfo;
using file_history::ReadLedger;
using file_history::internal::diff_lines;

// Checks what a read ledger reports when files it holds as fully read are changed or deleted on
// disk, and checks the line diff by itself. The fixture's tests write a real file, record a read
// of it under the key "k", change the file and call check_changes, whose result carries a path, a
// kind and, where one can be made, a diff. Reporting has a side effect: a reported file loses its
// fully read state, so a second call says nothing about it and the write gate refuses it. The
// LineDiff tests use no ledger and no files; they compare diff_lines with exact text and pin its
// 60-line cut and its fallback for large middles.
std::string numbered_lines(int count, std::string_view word = "line") {
  std::string text;
  for (int i = 1; i <= count; ++i) text += std::string(word) + std::to_string(i) + "\n";
  return text;
}

// Keeps the piece after the last newline, so "a\nb" gives two pieces and "a\n" gives "a" and an
// empty one. The diff text has no final newline, so the number of pieces is its number of lines.
// For the last piece end is npos, and substr clamps the huge length to what is left.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

class ChangeReportTest : public ::testing::Test {
 protected:
  // Moves the modification time on by 10 s per call, the first file getting 1,600,000,010. A
  // rewrite of equal size therefore still shows as a new time, whatever the real clock or the file
  // system's time resolution.
  fs::path put(const std::string& name, std::string_view text) {
    const fs::path p = root_ / name;
    test_support::write_file(p, text);
    next_mtime_s_ += 10;
    const timespec times[2] = {{next_mtime_s_, 0}, {next_mtime_s_, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    return p;
  }
  static FileMeta meta(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return FileMeta::from_stat(st);
  }
  void read_all(const fs::path& p, std::uint64_t total, bool truncated = false) {
    const std::string bytes = test_support::read_file(p);
    ReadInfo info;
    info.modified_ms = meta(p).modified_ms;
    info.size = bytes.size();
    if (total) info.lines = file_history::LineRange{1, total};
    info.total_lines = total;
    info.bytes = bytes;
    info.text_truncated = truncated;
    ledger_.record_read("k", p, info);
  }
  // An empty list asks about the files held under the key; a list of paths narrows the check to
  // those.
  std::vector<ExternalChange> report(std::vector<std::string> paths = {}) { return ledger_.check_changes("k", paths); }

  base::TempDir dir_;
  // Resolved up front so that paths built from it equal the ones the report gives back, even if
  // the temporary folder is itself reached through a link. It is made from dir_, so dir_ has to
  // stay declared before it.
  fs::path root_ = fs::canonical(dir_.path());
  ReadLedger ledger_;
  time_t next_mtime_s_ = 1'600'000'000;
};

TEST_F(ChangeReportTest, AChangedLineIsReportedOnceWithItsDiff) {
  const auto p = put("a.txt", numbered_lines(20));
  read_all(p, 20);
  std::string changed = numbered_lines(20);
  // Five characters replace five, so the size stays the same and the new time set by put is what
  // leads the ledger to the content.
  changed.replace(changed.find("line5"), 5, "LINE5");
  put("a.txt", changed);

  const auto changes = report();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].path, p.string());
  EXPECT_EQ(changes[0].kind, "modified");
  EXPECT_EQ(changes[0].diff,
            "@@ -2,7 +2,7 @@\n      2\u2192line2\n      3\u2192line3\n      4\u2192line4\n-     5\u2192line5\n"
            "+     5\u2192LINE5\n      6\u2192line6\n      7\u2192line7\n      8\u2192line8");
  EXPECT_FALSE(changes[0].truncated);
  EXPECT_TRUE(report().empty()) << "reported once";
  // The gate gets the current size and time, yet answers notRead and names no ranges: what was
  // read belongs to content that is gone.
  auto gate = LedgerScope{"k", ledger_}.check(p, meta(p), AcceptSeen::No);
  ASSERT_FALSE(gate);
  EXPECT_EQ(gate.error(),
            "ZORV_FS_ERROR:notRead:File has not been read yet. Read it with readFile before changing it.");
}

// Eight files in different states, of which two are reported: the deleted one and the one whose
// bytes visibly changed. A folder in the file's place, a new time over the same bytes, a change
// behind equal size and time, a file read in part, one merely seen and an untouched one stay out.
TEST_F(ChangeReportTest, WhichFilesAreReported) {
  const auto deleted = put("deleted.txt", "a\n");
  const auto folder = put("folder.txt", "b\n");
  const auto touched = put("touched.txt", "c\n");
  const auto same_meta = put("same_meta.txt", "dddd\n");
  const auto partial = put("partial.txt", numbered_lines(10));
  const auto seen = put("seen.txt", "e\n");
  const auto endings = put("endings.txt", "x\r\ny\r\n");
  const auto unchanged = put("unchanged.txt", "f\n");
  for (const auto& p : {deleted, folder, touched, same_meta, endings, unchanged}) read_all(p, 1);
  ledger_.record_read("k", partial, [&] {
    ReadInfo info;
    info.modified_ms = meta(partial).modified_ms;
    info.size = meta(partial).size;
    info.lines = file_history::LineRange{1, 5};
    info.total_lines = 10;
    return info;
  }());
  LedgerScope{"k", ledger_}.record_seen(seen, meta(seen));
  put("partial.txt", numbered_lines(10, "x"));
  put("seen.txt", "E\n");
  fs::remove(deleted);
  fs::remove(folder);
  fs::create_directory(folder);
  // Taken before the rewrite, because the test needs the time the ledger recorded. Five bytes
  // replace five and the old time is put back, which leaves the ledger no sign that the content
  // differs.
  const auto before = meta(same_meta);
  test_support::write_file(same_meta, "DDDD\n");
  // Dividing the milliseconds by 1000 loses nothing here, since put sets times on whole seconds.
  const timespec keep[2] = {{static_cast<time_t>(*before.modified_ms / 1000), 0},
                            {static_cast<time_t>(*before.modified_ms / 1000), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, same_meta.c_str(), keep, 0), 0);
  // Lies 500 s past the newest time put has handed out, so it is sure to differ from the recorded
  // one.
  const timespec later[2] = {{next_mtime_s_ + 500, 0}, {next_mtime_s_ + 500, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, touched.c_str(), later, 0), 0);
  // The file shrinks from 6 bytes to 4, so it counts as modified, although a diff that ignores
  // line endings finds two equal lines.
  put("endings.txt", "x\ny\n");

  const auto changes = report();
  ASSERT_EQ(changes.size(), 2u);
  // In path order: deleted.txt, then endings.txt.
  EXPECT_EQ(changes[0].path, deleted.string());
  EXPECT_EQ(changes[0].kind, "deleted");
  EXPECT_FALSE(changes[0].diff);
  EXPECT_FALSE(changes[0].truncated);
  EXPECT_EQ(changes[1].path, endings.string());
  EXPECT_EQ(changes[1].kind, "modified");
  EXPECT_FALSE(changes[1].diff) << "line endings alone give an empty diff";
  EXPECT_TRUE(report().empty());
  // The touched file took its new time, so the gate passes it without reading.
  EXPECT_EQ(ledger_.with_state([&](LedgerState& s) { return s.stamp("k", touched)->modified_ms; }),
            meta(touched).modified_ms);
  EXPECT_TRUE((LedgerScope{"k", ledger_}.check(touched, meta(touched), AcceptSeen::No)));
}

// Four names go in and one change comes out. Three spellings lead to real/a.txt and collapse into
// it, and the path that does not exist is passed over. The report gives the canonical path, not
// the spelling it was asked with.
TEST_F(ChangeReportTest, NamedFilesAreFoundThroughOtherSpellingsAndReportedOnce) {
  fs::create_directory(root_ / "real");
  fs::create_directory_symlink(root_ / "real", root_ / "link");
  const auto p = put("real/a.txt", "one\n");
  const auto other = put("real/b.txt", "two\n");
  read_all(p, 1);
  read_all(other, 1);
  put("real/a.txt", "ONE\n");
  put("real/b.txt", "TWO\n");
  const auto changes = report({(root_ / "link/a.txt").string(), p.string(), (root_ / "real//a.txt").string(),
                               (root_ / "nowhere.txt").string()});
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].path, p.string());
  EXPECT_EQ(changes[0].diff, "@@ -1,1 +1,1 @@\n-     1\u2192one\n+     1\u2192ONE");
  EXPECT_EQ(report().size(), 1u) << "b.txt was not named, so it is still fully read";
  EXPECT_TRUE(ledger_.check_changes("absent", {}).empty());
}

// All five files are reported, but without a diff, each for its own reason: its snapshot was
// cleared, the new content is not UTF-8, the new content is one byte past 1 MiB, 70,000 bytes were
// too many for a snapshot, or the file is one byte past 64 MiB.
TEST_F(ChangeReportTest, NoDiffWithoutASnapshotOrForLargeOrNonUtf8Content) {
  const auto cleared = put("cleared.txt", "a\n");
  const auto binary = put("binary.txt", "b\n");
  const auto large = put("large.txt", "c\n");
  const auto unsnapped = put("unsnapped.txt", std::string(70'000, 'u'));
  const auto huge = put("huge.txt", "h\n");
  read_all(cleared, 1);
  // Has to come before the other four reads: it drops the snapshots held under the key, and
  // afterwards the missing snapshot would explain every missing diff.
  ledger_.clear_snapshots("k");
  for (const auto& p : {binary, large, unsnapped, huge}) read_all(p, 1);
  put("cleared.txt", "A\n");
  put("binary.txt", "\xff\xfe\n");
  put("large.txt", std::string(1'048'577, 'c'));
  put("unsnapped.txt", std::string(70'000, 'v'));
  // Past 64 MiB the content is not even read (a sparse file costs nothing here).
  fs::resize_file(huge, 67'108'865);
  const auto changes = report();
  ASSERT_EQ(changes.size(), 5u);
  for (const auto& c : changes) {
    EXPECT_EQ(c.kind, "modified") << c.path;
    EXPECT_FALSE(c.diff) << c.path;
  }
}

// Real time, except that the first reading after arm() also starts `on_first_read` on a thread
// of its own (the reader holds the ledger's mutex, so the action runs once it is let go).
class TriggerClock : public base::Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point system_now() override {
    // exchange clears the flag and returns its old value in one step, so one arm() starts the
    // action once, even if two threads read the clock together.
    if (armed_.exchange(false)) thread_ = std::thread(on_first_read);
    return std::chrono::system_clock::now();
  }
  bool sleep_until(std::chrono::steady_clock::time_point deadline, const std::atomic<bool>*) override {
    std::this_thread::sleep_until(deadline);  // a real clock's pause: only the reads are hooked
    return true;
  }
  void arm() { armed_ = true; }
  // A std::thread that is still joinable when destroyed ends the program, so a started action has
  // to be joined before the clock goes out of scope.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Set this before arm(), because the thread copies it when it starts.
  std::function<void()> on_first_read;

 private:
  std::atomic<bool> armed_{false};
  std::thread thread_;
};

TEST_F(ChangeReportTest, AWriteWhileTheReportRunsWins) {
  // a.txt is reported first; while the report reads the large b.txt, the assistant writes b.txt.
  const auto a = put("a.txt", "a\n");
  // 8 << 20 is 8 MiB, so that reading it takes long enough for the write to land while the report
  // is under way.
  const auto b = put("b.txt", std::string(8 << 20, 'b'));
  read_all(a, 1);
  read_all(b, 1);
  put("a.txt", "A\n");
  put("b.txt", std::string(8 << 20, 'B'));
  TriggerClock clock;
  // Tells the ledger of a write without touching the disk. The hash of this text then identifies
  // the stamp the write left.
  clock.on_first_read = [&] { LedgerScope{"k", ledger_}.record_write(b, meta(b), "written by the assistant\n"); };
  base::set_clock_for_testing(&clock);
  clock.arm();
  const auto changes = report();
  // The thread may still be using the ledger and the clock, so it is joined before the clock is
  // taken out and before the stamp is looked at.
  clock.join();
  base::set_clock_for_testing(nullptr);
  // Just a.txt is certain to be listed; whether b.txt is too depends on when the write lands.
  ASSERT_GE(changes.size(), 1u);
  EXPECT_EQ(changes[0].path, a.string());
  // Whenever the write landed (before b.txt's outcome is applied, or after), the stamp it left
  // stays fully read: the report never downgrades a stamp newer than the one it examined.
  const auto stamp = ledger_.with_state([&](LedgerState& s) { return *s.stamp("k", b); });
  ASSERT_TRUE(stamp.sha256);
  EXPECT_EQ(*stamp.sha256, base::sha256("written by the assistant\n"));
}

// An empty side is written as "0,0" in the header. Carriage returns and a missing final newline do
// not count as differences, so "a\nb\n" and "a\r\nb" give an empty text.
TEST(LineDiff, Hunks) {
  struct Case {
    std::string name, old_text, new_text, diff;
  };
  const Case cases[] = {
      {"empty before", "", "a\nb\n", "@@ -0,0 +1,2 @@\n+     1\u2192a\n+     2\u2192b"},
      {"emptied", "a\nb", "", "@@ -1,2 +0,0 @@\n-     1\u2192a\n-     2\u2192b"},
      {"no final newline counts", "a\nb", "a\nb\nc", "@@ -1,2 +1,3 @@\n      1\u2192a\n      2\u2192b\n+     3\u2192c"},
      {"equal", "a\nb\n", "a\r\nb", ""},
      {"two hunks", numbered_lines(20),
       [] {
         auto t = numbered_lines(20);
         // Six characters are searched for and five replaced, so the newline stays and the line
         // count with it.
         t.replace(t.find("line2\n"), 5, "X");
         t.replace(t.find("line19"), 6, "Y");
         return t;
       }(),
       "@@ -1,5 +1,5 @@\n      1\u2192line1\n-     2\u2192line2\n+     2\u2192X\n      3\u2192line3\n      "
       "4\u2192line4\n"
       "      5\u2192line5\n@@ -16,5 +16,5 @@\n     16\u2192line16\n     17\u2192line17\n     18\u2192line18\n"
       "-    19\u2192line19\n+    19\u2192Y\n     20\u2192line20"},
      {"contexts that touch join", numbered_lines(12),
       [] {
         auto t = numbered_lines(12);
         t.replace(t.find("line2\n"), 5, "X");
         t.replace(t.find("line9"), 5, "Y");
         return t;
       }(),
       "@@ -1,12 +1,12 @@\n      1\u2192line1\n-     2\u2192line2\n+     2\u2192X\n      3\u2192line3\n      "
       "4\u2192line4\n"
       "      5\u2192line5\n      6\u2192line6\n      7\u2192line7\n      8\u2192line8\n-     9\u2192line9\n"
       "+     9\u2192Y\n     10\u2192line10\n     11\u2192line11\n     12\u2192line12"},
      {"ties delete first", "a\nb\n", "b\na\n", "@@ -1,2 +1,2 @@\n-     1\u2192a\n      1\u2192b\n+     2\u2192a"},
      {"long line clipped", "x\n", std::string(301, 'y') + "\n",
       "@@ -1,1 +1,1 @@\n-     1\u2192x\n+     1\u2192" + std::string(300, 'y') + "\u2026"},
  };
  for (const auto& c : cases) {
    const auto diff = diff_lines(c.old_text, c.new_text);
    EXPECT_EQ(diff.text, c.diff) << c.name;
    EXPECT_FALSE(diff.truncated) << c.name;
  }
}

TEST(LineDiff, StopsAt60LinesNeverOnAHeader) {
  struct Case {
    std::string name;
    std::vector<int> replaced;  // line indices replaced, each far from the others
    bool drop_first_line;
    std::size_t lines;
  };
  // A replacement far from the rest is a hunk of 9 lines (header, 3 + 2 + 3); a deleted
  // first line one of 5 (header, delete, 3).
  const Case cases[] = {
      // 6 hunks are 54 lines; the 7th header is line 55 and its lines are cut at 60.
      {"cut inside a hunk", {20, 40, 60, 80, 100, 120, 140}, false, 60},
      // 5 + 6 × 9 = 59 lines: the 8th header would be line 60, so it is left out.
      {"cut before a header", {20, 40, 60, 80, 100, 120, 140}, true, 59},
  };
  for (const auto& c : cases) {
    std::string old_text, new_text;
    // The lines are distinct and the replaced ones 20 apart, so the three lines of context on each
    // side cannot join two hunks.
    for (int i = 0; i < 200; ++i) {
      const std::string line = "l" + std::to_string(i) + "\n";
      old_text += line;
      if (i == 0 && c.drop_first_line) continue;
      const bool replaced = std::find(c.replaced.begin(), c.replaced.end(), i) != c.replaced.end();
      new_text += replaced ? "changed\n" : line;
    }
    const auto diff = diff_lines(old_text, new_text);
    const auto lines = split(diff.text);
    EXPECT_TRUE(diff.truncated) << c.name;
    EXPECT_EQ(lines.size(), c.lines) << c.name;
    EXPECT_FALSE(lines.back().starts_with("@@")) << c.name;
  }
  const auto whole = diff_lines("a\nb\n", "a\nc\n");
  EXPECT_FALSE(whole.truncated);
}

TEST(LineDiff, HugeMiddlesAreAllDeletesThenAllInserts) {
  // The middles "X a1..an" and "b1..bn X": aligned, X is kept as one equal line after the
  // inserts; past 1,000,000 cells the whole old middle is deleted first.
  struct Case {
    // Once the common head and tail are set aside, X and these n lines are the middle on both
    // sides, so aligning it takes (n + 1) × (n + 1) cells.
    int n;
    std::string third_line;
  };
  // The limit is inclusive: n = 999 makes exactly 1,000,000 cells, n = 1000 makes 1,002,001.
  const Case cases[] = {
      {999, "+     2\u2192b1"},  // 1000 × 1000 cells: aligned
      {1000, "-     2\u2192X"},  // 1001 × 1001 cells: not
  };
  for (const auto& c : cases) {
    std::string old_text = "head\nX\n", new_text = "head\n";
    for (int i = 1; i <= c.n; ++i) {
      old_text += "a" + std::to_string(i) + "\n";
      new_text += "b" + std::to_string(i) + "\n";
    }
    old_text += "tail\n";
    new_text += "X\ntail\n";
    // Any cut at 60 lines does no harm here, since the two outcomes already differ in the third
    // line.
    const auto lines = split(diff_lines(old_text, new_text).text);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with("@@ -1,")) << lines[0];
    EXPECT_EQ(lines[1], "      1\u2192head");
    EXPECT_EQ(lines[2], c.third_line) << c.n;
  }
}

}  // namespace
