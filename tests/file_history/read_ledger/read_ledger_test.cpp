// The read ledger and its write gate against real files, on an injected clock.
#include "file_history/read_ledger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/clock.h"
#include "base/temp_home.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using file_history::AcceptSeen;
using file_history::FileMeta;
using file_history::LedgerScope;
using file_history::LedgerState;
using file_history::ReadInfo;
using file_history::ReadLedger;
using file_history::ReadStamp;

// Checks when a read ledger lets a file be changed: its content must have been read in full, or
// written through the ledger, and still be the same, unless the caller accepts a file that was
// merely seen. The fixture writes real files with controlled times, records reads with record_read
// and asks LedgerScope::check, passing size and time fresh from the disk. Stamps are held per key
// and file: a full read leaves a content hash, a partial one line ranges, and a small text also a
// snapshot that counts towards a byte budget. Through with_state the tests look at these stamps
// and at the limits on keys, files, windows and snapshot bytes. The fake clock moves on between
// uses, so that "least recently touched" is well defined.
constexpr std::string_view kNotRead =
    "ZORV_FS_ERROR:notRead:File has not been read yet. Read it with readFile before changing it.";
// The refusal for a file that has a usable stamp which no longer fits what is on disk, as opposed
// to having no such stamp.
constexpr std::string_view kChanged =
    "ZORV_FS_ERROR:changedSinceRead:File content has changed since you last read it (probably the user, an editor or "
    "a formatter). Read it again with readFile, then retry the edit.";

// Takes the ranges as finished text, such as "1-200, 301-350", so a comparison also checks how the
// ledger sorts, joins and prints them.
std::string partial_error(std::string_view ranges, int total) {
  return "ZORV_FS_ERROR:notRead:File has only been read in part (lines " + std::string(ranges) + " of " +
         std::to_string(total) +
         "). Read the remaining lines with readFile, or the whole file without offset and limit, before changing it.";
}

// Passing "LINE" instead of "line" changes each line but neither the line count nor the byte size,
// which leaves the time and the content as signs of a change.
std::string numbered_lines(int count, std::string_view word = "line") {
  std::string text;
  for (int i = 1; i <= count; ++i) text += std::string(word) + std::to_string(i) + "\n";
  return text;
}

class ReadLedgerTest : public ::testing::Test {
 protected:
  // The clock is installed for the whole process, so TearDown has to take it out again before
  // clock_ is destroyed with the fixture.
  void SetUp() override { base::set_clock_for_testing(&clock_); }
  void TearDown() override { base::set_clock_for_testing(nullptr); }

  // Writes the file with a modification time of its own, so that every write moves the time.
  fs::path put(const std::string& name, std::string_view text) {
    const fs::path p = root_ / name;
    test_support::write_file(p, text);
    // Raises the counter and uses the new value, so the first file gets 1,600,000,001,000 ms.
    set_mtime(p, next_mtime_ms_ += 1000);
    return p;
  }
  // Splits the milliseconds into seconds and nanoseconds: 1,700,000,000,123 becomes 1,700,000,000
  // s and 123,000,000 ns.
  static void set_mtime(const fs::path& p, std::uint64_t ms) {
    timespec times[2] = {{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000},
                         {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  static FileMeta meta(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return FileMeta::from_stat(st);
  }
  // What the read tool records for lines first..last of a file with `total` lines.
  bool read(const fs::path& p, std::uint64_t first, std::uint64_t last, std::uint64_t total,
            const std::string& key = "k") {
    // A millisecond per read gives each one its own time; the test of the key limit depends on
    // that order.
    clock_.advance(std::chrono::milliseconds(1));
    const std::string bytes = test_support::read_file(p);
    ReadInfo info;
    info.modified_ms = meta(p).modified_ms;
    info.size = bytes.size();
    info.lines = file_history::LineRange{first, last};
    info.total_lines = total;
    // The whole file is handed over even for a partial range, since the read that completes the
    // ranges has to yield a hash of the whole content.
    info.bytes = bytes;
    return ledger_.record_read(key, p, info);
  }
  bool read_window(const fs::path& p, std::uint64_t first, std::uint64_t count) {
    clock_.advance(std::chrono::milliseconds(1));
    const std::string bytes = test_support::read_file(p);
    ReadInfo info;
    info.modified_ms = meta(p).modified_ms;
    info.size = bytes.size();
    info.lines = file_history::LineRange{first, first + count - 1};
    info.total_lines = 1000;
    info.window = std::pair{first, count};
    info.bytes = bytes;
    return ledger_.record_read("k", p, info);
  }
  // Turns the answer into one string, "allowed" or the exact refusal. Asking is not free of
  // effects: it counts as a use of the key, and it can give the stamp a new time.
  std::string gate(const fs::path& p, AcceptSeen accept = AcceptSeen::No, const std::string& key = "k") {
    clock_.advance(std::chrono::milliseconds(1));
    auto status = LedgerScope{key, ledger_}.check(p, meta(p), accept);
    return status ? "allowed" : status.error();
  }
  // Copies the stamp while with_state runs, because the pointer leads into the ledger's own state,
  // where a later call may replace the stamp. No stamp gives nullopt.
  std::optional<ReadStamp> stamp(const fs::path& p, const std::string& key = "k") {
    return ledger_.with_state([&](LedgerState& s) -> std::optional<ReadStamp> {
      const ReadStamp* found = s.stamp(key, p);
      return found ? std::optional<ReadStamp>(*found) : std::nullopt;
    });
  }
  std::uint64_t snapshot_bytes() {
    return ledger_.with_state([](LedgerState& s) { return s.snapshot_bytes; });
  }

  base::FakeClock clock_;
  base::TempDir dir_;
  // Canonical, so that the paths the tests record are the ones canonicalisation finds.
  fs::path root_ = fs::canonical(dir_.path());
  ReadLedger ledger_;
  std::uint64_t next_mtime_ms_ = 1'600'000'000'000;
};

// 1-100 and 101-250 add up to 1-250 of 250. At that point the stamp changes its form: the hash
// appears and the ranges are emptied.
TEST_F(ReadLedgerTest, TwoReadsOfAnUnchangedFileMakeItFullyRead) {
  const auto p = put("a.txt", numbered_lines(250));
  read(p, 1, 100, 250);
  EXPECT_EQ(gate(p), partial_error("1-100", 250));
  read(p, 101, 250, 250);
  ASSERT_TRUE(stamp(p)->sha256);
  EXPECT_TRUE(stamp(p)->ranges.empty());
  EXPECT_EQ(gate(p), "allowed");
}

TEST_F(ReadLedgerTest, AChangeBetweenReadsStartsTheRangesOver) {
  const auto p = put("a.txt", numbered_lines(250));
  read(p, 1, 100, 250);
  put("a.txt", numbered_lines(250, "LINE"));
  read(p, 101, 250, 250);
  EXPECT_FALSE(stamp(p)->sha256);
  EXPECT_EQ(gate(p), partial_error("101-250", 250));
}

// The order of the reads does not matter, and ranges that are next to each other join: 1-10 and
// 11-20 give 1-20. In the fourth case 1-10 overlaps 5-30 and gives 1-30, while 40-50 stays apart;
// in the last, 12-15 lies inside 10-20 and adds nothing.
TEST_F(ReadLedgerTest, RangesMergeWhenTheyTouchOrOverlap) {
  struct Case {
    std::vector<std::pair<int, int>> reads;
    std::string named;  // the ranges the refusal names
  };
  const Case cases[] = {
      {{{1, 200}, {301, 350}}, "1-200, 301-350"},
      {{{301, 350}, {1, 200}}, "1-200, 301-350"},
      {{{1, 10}, {11, 20}}, "1-20"},
      {{{5, 30}, {1, 10}, {40, 50}}, "1-30, 40-50"},
      {{{10, 20}, {12, 15}}, "10-20"},
  };
  for (const auto& c : cases) {
    // Assigning another handle moves the fixture to an empty ledger, so nothing from the previous
    // case takes part.
    ReadLedger fresh;
    ledger_ = fresh;
    // 900 lines are more than any case covers, so the stamp stays partial and the refusal lists
    // its ranges.
    const auto p = put("m.txt", numbered_lines(900));
    for (auto [first, last] : c.reads) read(p, first, last, 900);
    EXPECT_EQ(gate(p), partial_error(c.named, 900)) << c.named;
  }
}

TEST_F(ReadLedgerTest, WhatMakesAReadFull) {
  const auto empty = put("empty.txt", "");
  ReadInfo info;
  info.modified_ms = meta(empty).modified_ms;
  info.total_lines = 0;
  ledger_.record_read("k", empty, info);
  EXPECT_TRUE(stamp(empty)->sha256) << "0 lines, not cut short";

  const auto doc = put("doc.txt", numbered_lines(10));
  const std::string bytes = test_support::read_file(doc);
  // The variable is used twice, and values left from the empty file must not carry over.
  info = {};
  info.modified_ms = meta(doc).modified_ms;
  info.size = bytes.size();
  info.lines = file_history::LineRange{1, 10};
  info.total_lines = 10;
  info.bytes = bytes;
  // The one thing that keeps this read from being full: the range covers 10 of 10 lines, and the
  // refusal still names 1-10 of 10.
  info.text_truncated = true;
  ledger_.record_read("k", doc, info);
  EXPECT_FALSE(stamp(doc)->sha256) << "text cut short never counts as full";
  EXPECT_EQ(gate(doc), partial_error("1-10", 10));
}

// Neither a narrower read nor a mere look weakens a full read of an unchanged file; otherwise
// looking again would cost the permission to write.
TEST_F(ReadLedgerTest, AFullReadSurvivesLaterPartialReadsAndLooks) {
  const auto p = put("a.txt", numbered_lines(20));
  read(p, 1, 20, 20);
  read(p, 3, 4, 20);
  LedgerScope{"k", ledger_}.record_seen(p, meta(p));
  EXPECT_TRUE(stamp(p)->sha256);
  EXPECT_EQ(gate(p), "allowed");
}

// A new time alone is not a change. The gate compares the content, finds it equal and moves the
// stamp to the new time, so that size and time match again at the next check.
TEST_F(ReadLedgerTest, TouchWithTheSameContentRestampsAndAllows) {
  const auto p = put("a.txt", numbered_lines(5));
  read(p, 1, 5, 5);
  set_mtime(p, 1'700'000'000'123);
  EXPECT_EQ(gate(p), "allowed");
  EXPECT_EQ(stamp(p)->modified_ms, 1'700'000'000'123u);
  // A real change of content, with a new time, is refused.
  put("a.txt", numbered_lines(5, "LINE"));
  // put goes on counting from 1,600,000,001,000, so the new time is earlier than the
  // 1,700,000,000,123 in the stamp. What counts is that the times differ, not that the file's is
  // later.
  EXPECT_EQ(gate(p), kChanged);
}

// Equal size and time settle the question before any content is read, so five other bytes under
// the old time pass.
TEST_F(ReadLedgerTest, EqualSizeAndTimePassWithoutReadingTheContent) {
  const auto p = put("a.txt", "aaaa\n");
  read(p, 1, 1, 1);
  const auto before = meta(p);
  test_support::write_file(p, "bbbb\n");
  set_mtime(p, *before.modified_ms);
  EXPECT_EQ(gate(p), "allowed");
}

// At the first check the key itself is missing; after the read the key exists and the lookup fails
// one step later, at the file.
TEST_F(ReadLedgerTest, GateOfFilesNeverRead) {
  const auto p = put("a.txt", "x\n");
  EXPECT_EQ(gate(p), kNotRead) << "unknown key";
  read(p, 1, 1, 1);
  const auto other = put("b.txt", "y\n");
  EXPECT_EQ(gate(other), kNotRead) << "known key, unknown file";
}

// A write hands over the complete content, so it replaces whatever was read before: the range 1-10
// of 100 goes, a hash and a snapshot come. The stamp has no line total, since a write gives none.
TEST_F(ReadLedgerTest, OwnWriteNeedsNoReadAndReplacesTheStamp) {
  const auto p = put("a.txt", numbered_lines(100));
  read(p, 1, 10, 100);
  const std::string written = "new content\n";
  test_support::write_file(p, written);
  // Size and time are taken after the write, so the stamp matches the disk and the gate below
  // passes.
  LedgerScope{"k", ledger_}.record_write(p, meta(p), written);
  const auto s = stamp(p);
  ASSERT_TRUE(s->sha256);
  EXPECT_TRUE(s->ranges.empty());
  EXPECT_FALSE(s->total_lines);
  ASSERT_TRUE(s->snapshot);
  EXPECT_EQ(*s->snapshot, written);
  EXPECT_EQ(gate(p), "allowed");
}

// A look records size and time but no content to compare, so a new time is enough for a refusal
// even at equal size. With AcceptSeen::No the file is treated as unread.
TEST_F(ReadLedgerTest, SeenFilesPassOnlyTheDocumentEditWhileUnchanged) {
  // The explicit length is needed because the first byte is zero and would otherwise end the
  // literal.
  const auto p = put("a.bin", std::string("\x00\x01\x02", 3));
  LedgerScope{"k", ledger_}.record_seen(p, meta(p));
  EXPECT_EQ(gate(p, AcceptSeen::No), kNotRead);
  EXPECT_EQ(gate(p, AcceptSeen::Yes), "allowed");
  put("a.bin", std::string("\x00\x01\x03", 3));
  EXPECT_EQ(gate(p, AcceptSeen::Yes), kChanged) << "same size, new time";

  // Without a time on either side only the size decides.
  struct Case {
    std::optional<std::uint64_t> seen_ms, now_ms;
    std::uint64_t seen_size, now_size;
    bool allowed;
  };
  // {5, 6, 3, 3} is refused although the sizes agree, because both times are known and differ.
  // Where a time is missing, 3 against 3 passes and 3 against 4 does not.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 3, 3, true}, {std::nullopt, 5, 3, 3, true},
      {std::nullopt, 5, 3, 4, false},           {5, std::nullopt, 3, 3, true},
      {5, std::nullopt, 3, 4, false},           {5, 6, 3, 3, false},
  };
  for (const auto& c : cases) {
    ReadLedger fresh;
    ReadInfo info;
    info.modified_ms = c.seen_ms;
    info.size = c.seen_size;
    // Keeps the stamp from counting as a full read, so it behaves like that of a seen file while
    // the time can be left out.
    info.text_truncated = true;
    fresh.record_read("k", p, info);
    auto status = LedgerScope{"k", fresh}.check(p, FileMeta{c.now_size, c.now_ms}, AcceptSeen::Yes);
    EXPECT_EQ(status.has_value(), c.allowed) << c.seen_size << " " << c.now_size;
    if (!status) {
      EXPECT_EQ(status.error(), kChanged);
    }
  }
}

TEST_F(ReadLedgerTest, TheSameWindowTwiceCountsAsReadBefore) {
  const auto p = put("w.txt", numbered_lines(1000));
  EXPECT_FALSE(read_window(p, 1, 50));
  EXPECT_TRUE(read_window(p, 1, 50));
  put("w.txt", numbered_lines(1000, "LINE"));
  EXPECT_FALSE(read_window(p, 1, 50)) << "the file changed";
  EXPECT_TRUE(read_window(p, 1, 50));
  for (std::uint64_t i = 0; i < 16; ++i) read_window(p, 100 + i * 10, 10);
  EXPECT_EQ(stamp(p)->windows.size(), 16u);
  EXPECT_FALSE(read_window(p, 1, 50)) << "forgotten after 16 other windows";
}

TEST_F(ReadLedgerTest, TheLeastRecentlyTouchedKeyGoesAtTheLimit) {
  const auto p = put("a.txt", "x\n");
  // Reaches the limit exactly, each key a millisecond newer than the one before, so nothing has
  // been dropped yet.
  for (int i = 0; i < 128; ++i) read(p, 1, 1, 1, "key" + std::to_string(i));
  // key0 is the oldest; checking it (even refused) makes it fresh, so key1 goes instead.
  const auto other = put("b.txt", "y\n");
  EXPECT_EQ(gate(other, AcceptSeen::No, "key0"), kNotRead);
  read(p, 1, 1, 1, "key128");
  EXPECT_TRUE(stamp(p, "key0"));
  EXPECT_FALSE(stamp(p, "key1"));
  EXPECT_TRUE(stamp(p, "key128"));
  EXPECT_EQ(ledger_.with_state([](LedgerState& s) { return s.keys.size(); }), 128u);
}

TEST_F(ReadLedgerTest, TheLeastRecentlyTouchedFileGoesAtTheLimit) {
  ReadInfo info;
  info.text_truncated = true;
  // No files exist at these paths; recording rests on the info alone, which keeps a thousand
  // stamps cheap.
  for (int i = 0; i < 1000; ++i) {
    clock_.advance(std::chrono::milliseconds(1));
    ledger_.record_read("k", root_ / std::to_string(i), info);
  }
  // Updating a held file drops nothing; a new one drops the oldest, which is now file 1.
  clock_.advance(std::chrono::milliseconds(1));
  ledger_.record_read("k", root_ / "0", info);
  clock_.advance(std::chrono::milliseconds(1));
  ledger_.record_read("k", root_ / "new", info);
  EXPECT_TRUE(stamp(root_ / "0"));
  EXPECT_FALSE(stamp(root_ / "1"));
  EXPECT_TRUE(stamp(root_ / "new"));
  EXPECT_EQ(ledger_.with_state([](LedgerState& s) { return s.keys.at("k").files.size(); }), 1000u);
}

// The limit is in bytes and inclusive: 65,535 letters and a newline fit, 65,536 letters and a
// newline do not. Content that is not UTF-8 gets no snapshot at any size, but its hash is still
// kept.
TEST_F(ReadLedgerTest, SnapshotsUpTo64KiBOfUtf8) {
  struct Case {
    std::string text;
    bool snapshot;
  };
  std::string utf8_65536;
  while (utf8_65536.size() < 65'536 - 2) utf8_65536 += "\xc3\xa4";  // "ä"
  // The two-byte letters stop at 65,534 bytes, and the two newlines bring the text to exactly
  // 65,536.
  utf8_65536 += "\n\n";
  const Case cases[] = {
      {std::string(65'535, 'a') + "\n", true},
      {utf8_65536, true},
      {std::string(65'536, 'a') + "\n", false},
      {"ab\xff\n", false},
  };
  for (const auto& c : cases) {
    const auto p = put("s.txt", c.text);
    read(p, 1, 2, 2);
    ASSERT_TRUE(stamp(p)->sha256);
    EXPECT_EQ(bool(stamp(p)->snapshot), c.snapshot) << c.text.size();
    // The cases share one file name, so a total that kept the old snapshot would read 131,072
    // after the second case instead of 65,536.
    EXPECT_EQ(snapshot_bytes(), c.snapshot ? c.text.size() : 0u) << "replacing a stamp frees its snapshot";
  }
}

TEST_F(ReadLedgerTest, TheSnapshotBudgetIsInclusive) {
  const std::string text(65'536, 'a');
  // This one file supplies size and time for all the records; the other 400 paths do not exist on
  // disk.
  const auto p = put("s.txt", text);
  // 400 snapshots of 64 KiB are exactly 25 MiB; the next one keeps its digest but no snapshot.
  for (int i = 0; i < 400; ++i) LedgerScope{"k", ledger_}.record_write(root_ / std::to_string(i), meta(p), text);
  EXPECT_EQ(snapshot_bytes(), 26'214'400u);
  LedgerScope{"k", ledger_}.record_write(p, meta(p), text);
  EXPECT_TRUE(stamp(p)->sha256);
  EXPECT_FALSE(stamp(p)->snapshot);
  // Rewriting a file with a snapshot frees its bytes first, so it keeps one.
  LedgerScope{"k", ledger_}.record_write(root_ / "0", meta(p), text);
  EXPECT_TRUE(stamp(root_ / "0")->snapshot);
  ledger_.forget("k");
  EXPECT_EQ(snapshot_bytes(), 0u);
}

// Other spellings are resolved before the stamp is looked up. A deleted file can no longer be
// resolved itself, so its folder is resolved and the name added to it.
TEST_F(ReadLedgerTest, MarkPartialFindsTheStampThroughOtherSpellings) {
  fs::create_directories(root_ / "real" / "sub");
  fs::create_directory_symlink(root_ / "real", root_ / "link");
  const auto p = put("real/f.txt", "x\n");
  const auto gone = put("real/gone.txt", "y\n");
  const std::string spellings[] = {
      (root_ / "link/f.txt").string(),
      (root_ / "real/./f.txt").string(),
      (root_ / "real//f.txt").string(),
      (root_ / "real/sub/../f.txt").string(),
  };
  for (const auto& spelling : spellings) {
    // Read again for each spelling, because the previous round took the hash away.
    read(p, 1, 1, 1);
    ASSERT_TRUE(stamp(p)->sha256);
    EXPECT_EQ(ledger_.mark_partial("k", {spelling}), 1u) << spelling;
    EXPECT_FALSE(stamp(p)->sha256) << spelling;
    // The refusal names no ranges: marking drops the hash and leaves no lines that still count as
    // read.
    EXPECT_EQ(gate(p), kNotRead) << spelling;
  }
  read(gone, 1, 1, 1);
  fs::remove(gone);
  EXPECT_EQ(ledger_.mark_partial("k", {(root_ / "link/gone.txt").string()}), 1u) << "through the parent";
  // The result counts names that lead to a stamp, not distinct files: p counts twice, although it
  // is already partial, and the unknown path adds nothing.
  EXPECT_EQ(ledger_.mark_partial("k", {p.string(), p.string(), (root_ / "none").string()}), 2u);
  EXPECT_EQ(ledger_.mark_partial("other", {p.string()}), 0u);
}

// Clearing removes the stored text and the windows but leaves the hash. Writing stays allowed,
// while a window read earlier is treated as new.
TEST_F(ReadLedgerTest, ClearSnapshotsKeepsWhatTheGateAllows) {
  const auto p = put("a.txt", numbered_lines(1000));
  read_window(p, 1, 1000);
  ASSERT_TRUE(stamp(p)->snapshot);
  ledger_.clear_snapshots("k");
  EXPECT_FALSE(stamp(p)->snapshot);
  EXPECT_TRUE(stamp(p)->windows.empty());
  EXPECT_EQ(snapshot_bytes(), 0u);
  EXPECT_EQ(gate(p), "allowed");
  EXPECT_FALSE(read_window(p, 1, 1000)) << "the earlier window no longer counts";
  ledger_.forget("k");
  EXPECT_EQ(gate(p), kNotRead);
}

// Counts characters, not bytes: 300 two-byte letters are 600 bytes and stay whole, and one
// character more puts an ellipsis after the 300th.
TEST(ClipLine, CutsAt300Characters) {
  const std::string umlauts300 = [] {
    std::string s;
    for (int i = 0; i < 300; ++i) s += "\xc3\xbc";
    return s;
  }();
  EXPECT_EQ(file_history::clip_line(std::string(300, 'a')), std::string(300, 'a'));
  EXPECT_EQ(file_history::clip_line(std::string(301, 'a')), std::string(300, 'a') + "\u2026");
  EXPECT_EQ(file_history::clip_line(umlauts300), umlauts300);
  EXPECT_EQ(file_history::clip_line(umlauts300 + "x"), umlauts300 + "\u2026");
}

// Copying a handle copies no stamps. Assigning a fresh handle therefore switches to another ledger
// and does not empty the old one.
TEST(ReadLedgerState, CopiesOfTheHandleShareOneLedger) {
  ReadLedger a;
  ReadLedger b = a;
  file_history::ReadInfo info;
  info.total_lines = 0;
  a.record_read("k", "/f", info);
  EXPECT_TRUE(b.with_state([](file_history::LedgerState& s) { return s.stamp("k", "/f") != nullptr; }));
}

}  // namespace
