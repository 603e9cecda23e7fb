// The store: the index form byte for byte, strict reading, the private folders, the fallback
// roots, and the garbage collection on an injected clock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "base/log_capture.h"
#include "file_history/captures.h"
#include "support/file_history/fixture.h"

namespace file_history::test {
namespace {

// Runs the history functions against real folders and checks what they leave behind: index.json,
// blobs, permission bits, log lines and events. Tests usually seed the index with put_index or
// append_entry, act on it, and read it back through the fixture's index(); where exact bytes
// matter they read index.json itself. Tests with a fixed time install a FakeClock before the first
// capture or collection, because entry times, ids and the age cutoff come from it. The StoreRoot
// test stands apart: it builds its own App for each case, since it examines how init picks the
// root.
constexpr std::uint64_t kDayMs = 86'400'000;

// Builds the smallest usable entry. Kind stays at its default, which
// ClearingByKindKeepsTheOthersAndTheirBlobs relies on being Backup, and blob, attribution and the
// other optionals stay unset for the test to fill in. The name is the last component of the path,
// so the default gives "f.txt".
FileHistoryEntry plain_entry(std::string id, std::uint64_t at_ms, std::string path = "/w/f.txt") {
  FileHistoryEntry e;
  e.id = std::move(id);
  e.path = path;
  e.name = fs::path(path).filename().string();
  e.operation = "writeFile";
  e.at_ms = at_ms;
  return e;
}

// Replaces the whole index under the index lock, bypassing append_entry, so entries land exactly
// as given and no change event is sent. A failed ASSERT here returns only from this helper; the
// calling test runs on.
void put_index(const Store& store, const fs::path& folder, const std::vector<FileHistoryEntry>& entries) {
  IndexLock lock(store);
  ASSERT_TRUE(write_index(store, folder, entries).has_value());
}

TEST_F(HistoryTest, CapturesWriteTheIndexByteForByte) {
  base::FakeClock clock;
  // The odd 123 milliseconds show that times are kept finer than whole seconds, both in atMs and
  // in the id prefix.
  clock.set_system(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123)));
  base::set_clock_for_testing(&clock);
  write_file(work_ / "a.txt", "hello");
  ::chmod((work_ / "a.txt").c_str(), 0640);
  write_file(work_ / "b.txt", "moved");
  // The quotes in the turn id make the golden text cover escaping inside attribution. The captures
  // made while this lease is open carry its conversation and turn.
  const auto lease = file_history_begin_write(*store_, workspace_core::Scope::Code, "conv-1", "turn-\"1\"");
  auto edited = capture_before_write_inner(*store_, workspace_core::Scope::Code, admitted(work_ / "a.txt"), "editFile");
  auto created =
      capture_before_write_inner(*store_, workspace_core::Scope::Code, admitted(work_ / "new.txt"), "writeFile");
  // The move is captured after the rename, so c.txt is the entry's path and b.txt its movedFrom.
  // The lease is taken back in between, which is why the move is expected with a null attribution.
  fs::rename(work_ / "b.txt", work_ / "c.txt");
  (void)take_lease(*store_, lease);
  auto moved = capture_move(*store_, workspace_core::Scope::Code, work_ / "b.txt", work_ / "c.txt", "moveFile");
  // A capture has two layers: the call must succeed, and it must also have produced an id. Both
  // are checked before the double dereferences below.
  ASSERT_TRUE(edited && *edited && created && *created && moved);

  const std::string w = work_.string();
  // Three cases of one form. The edited file has a blob, size 5 for "hello", and mode 416, which
  // is 0640 in decimal. The new file did not exist, so it has no blob and existedBefore is false.
  // The move stores only the two paths. Where there is no mode the key is left out altogether,
  // while the other unset optionals are written as null.
  const std::string golden =
      "[{\"id\":\"" + **edited + "\",\"kind\":\"backup\",\"path\":\"" + w +
      "/a.txt\",\"name\":\"a.txt\",\"operation\":\"editFile\",\"atMs\":1700000000123,\"attribution\":"
      "{\"conversationId\":\"conv-1\",\"turnId\":\"turn-\\\"1\\\"\"},\"isDir\":false,\"size\":5,\"existedBefore\":true,"
      "\"movedFrom\":null,\"blob\":\"" +
      **edited +
      "\",\"note\":null,\"afterSha256\":null,\"undoGroup\":null,\"mode\":416},"
      "{\"id\":\"" +
      **created + "\",\"kind\":\"backup\",\"path\":\"" + w +
      "/new.txt\",\"name\":\"new.txt\",\"operation\":\"writeFile\",\"atMs\":1700000000123,\"attribution\":"
      "{\"conversationId\":\"conv-1\",\"turnId\":\"turn-\\\"1\\\"\"},\"isDir\":false,\"size\":0,\"existedBefore\":"
      "false,"
      "\"movedFrom\":null,\"blob\":null,\"note\":null,\"afterSha256\":null,\"undoGroup\":null},"
      "{\"id\":\"" +
      *moved + "\",\"kind\":\"backup\",\"path\":\"" + w +
      "/c.txt\",\"name\":\"c.txt\",\"operation\":\"moveFile\",\"atMs\":1700000000123,\"attribution\":null,"
      "\"isDir\":false,\"size\":0,\"existedBefore\":false,\"movedFrom\":\"" +
      w + "/b.txt\",\"blob\":null,\"note\":null,\"afterSha256\":null,\"undoGroup\":null}]";
  // index.json is read straight from disk below, so entries still held in journals must be folded
  // into it first.
  fold_journals(*store_);
  EXPECT_EQ(read_file(folder() / "index.json"), golden);

  // Ids are milliseconds, process id and counter; the blob is named by the id.
  const std::string prefix = "1700000000123-" + std::to_string(::getpid()) + "-";
  // rfind with position 0 matches only at the start, so this is a prefix test. The counter is left
  // open because its value depends on what ran earlier in the process.
  EXPECT_EQ(edited->value().rfind(prefix, 0), 0u) << **edited;
  EXPECT_EQ(read_file(folder() / "blobs" / **edited), "hello");
  // Copies of the user's files are private, whatever the umask; the index keeps the file's bits.
  EXPECT_EQ(mode_of(folder() / "blobs" / **edited), 0600u);
  EXPECT_EQ(mode_of(root_), 0700u);
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(mode_of(folder() / "blobs"), 0700u);
  EXPECT_EQ(mode_of(folder() / "index.json"), 0600u);
  // One event for each of the three captures; beginning and taking the lease and folding the
  // journals add none.
  EXPECT_EQ(changed_events(), 3);
}

TEST(IndexForm, EveryFieldSetWithEscapesAndBytesThatAreNotText) {
  FileHistoryEntry e;
  e.id = "1-2-3";
  e.kind = HistoryKind::Trash;
  // A lone 0xFF byte is not valid UTF-8. The JSON must still be valid text, so it comes out as
  // U+FFFD, the bytes EF BF BD in the golden string.
  e.path = "/w/\xff.txt";
  e.name = "\xff.txt";
  e.operation = "deleteFile";
  // The largest 64-bit value, 2^64 - 1. A detour through a double would round it and change the
  // digits.
  e.at_ms = 18'446'744'073'709'551'615u;
  // An attribution without a turn is still an object, with turnId null; only a missing attribution
  // is null as a whole.
  e.attribution = EntryAttribution{"c\\1", std::nullopt};
  e.is_dir = true;
  e.size = 0;
  e.existed_before = true;
  e.moved_from = "/w/\"old\"";
  e.blob = "1-2-3";
  e.note = "line\nnext\t\x01";
  e.after_sha256 = "ab";
  e.undo_group = "9-9-9";
  e.mode = 0755;  // the index's alone: no answer shows it
  const std::string golden =
      "{\"id\":\"1-2-3\",\"kind\":\"trash\",\"path\":\"/w/\xEF\xBF\xBD.txt\",\"name\":\"\xEF\xBF\xBD.txt\","
      "\"operation\":\"deleteFile\",\"atMs\":18446744073709551615,\"attribution\":{\"conversationId\":\"c\\\\1\","
      "\"turnId\":null},\"isDir\":true,\"size\":0,\"existedBefore\":true,\"movedFrom\":\"/w/\\\"old\\\"\","
      "\"blob\":\"1-2-3\",\"note\":\"line\\nnext\\t\\u0001\",\"afterSha256\":\"ab\",\"undoGroup\":\"9-9-9\"}";
  EXPECT_EQ(entry_json(e), golden);
  EXPECT_EQ(entries_json({e, e}), "[" + golden + "," + golden + "]");
  EXPECT_EQ(entries_json({}), "[]");
}

TEST_F(HistoryTest, ExtraKeysAreReadAndDroppedAbsentOptionalsReadAsNull) {
  fs::create_directories(folder());
  // The text has white space around the array, an unknown nested key, an attribution without
  // turnId and several absent optionals, all of which must be accepted. Mode 4096 is octal 10000,
  // the first value beyond the permission bits 07777.
  write_file(folder() / "index.json",
             " [{\"id\":\"1-2-3\",\"kind\":\"trash\",\"path\":\"/w/x\",\"name\":\"x\",\"operation\":\"deleteFile\","
             "\"atMs\":5,\"isDir\":true,\"size\":7,\"existedBefore\":true,\"extra\":{\"deep\":[1]},"
             "\"attribution\":{\"conversationId\":\"c\"},\"mode\":4096}]\n ");
  auto entries = index();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, HistoryKind::Trash);
  ASSERT_TRUE(entries[0].attribution);
  EXPECT_EQ(entries[0].attribution->turn_id, std::nullopt);
  EXPECT_EQ(entries[0].mode, std::nullopt);  // no permission set: as good as none
  // Writing the entries back shows what reading kept: the unknown key and the unusable mode are
  // gone, and absent optionals are now spelled out as null in the fixed key order.
  put_index(*store_, folder(), entries);
  EXPECT_EQ(read_file(folder() / "index.json"),
            "[{\"id\":\"1-2-3\",\"kind\":\"trash\",\"path\":\"/w/x\",\"name\":\"x\",\"operation\":\"deleteFile\","
            "\"atMs\":5,\"attribution\":{\"conversationId\":\"c\",\"turnId\":null},\"isDir\":true,\"size\":7,"
            "\"existedBefore\":true,\"movedFrom\":null,\"blob\":null,\"note\":null,\"afterSha256\":null,"
            "\"undoGroup\":null}]");
}

// One damaged index: the label for the trace, the file's full text, and a fragment the logged
// reason must contain.
struct Malformed {
  const char* what;
  std::string text;
  const char* reason;  // found in the printed reason
};

// A valid entry with just the required keys. Each malformed case departs from it in one place, so
// the reported reason can only come from that change.
const std::string kGood =
    "{\"id\":\"1-2-3\",\"kind\":\"backup\",\"path\":\"/w/x\",\"name\":\"x\",\"operation\":\"writeFile\","
    "\"atMs\":5,\"isDir\":false,\"size\":0,\"existedBefore\":false}";

// Returns kGood with the first occurrence of from replaced; an empty to deletes it. The text must
// occur in kGood, otherwise find yields npos and replace throws std::out_of_range.
std::string with(std::string_view from, std::string_view to) {
  std::string s = kGood;
  s.replace(s.find(from), from.size(), to);
  return s;
}

TEST_F(HistoryTest, AMalformedIndexReadsEmptyWithItsPositionAndIsKeptAsDamaged) {
  // The repeated key sits in the second entry, after a good one and a line break: one bad entry
  // makes the whole index read as empty, not just that entry.
  const std::vector<Malformed> cases = {
      {"repeated key", "[" + kGood + ",\n" + with("\"size\":0", "\"size\":0,\"size\":1") + "]", "duplicate key"},
      {"missing key", "[" + with(",\"path\":\"/w/x\"", "") + "]", "missing field `path`"},
      {"wrong type", "[" + with("\"size\":0", "\"size\":\"0\"") + "]", "invalid type"},
      {"negative size", "[" + with("\"size\":0", "\"size\":-1") + "]", "invalid"},
      {"unknown kind", "[" + with("\"backup\"", "\"deleted\"") + "]", "unknown variant `deleted`"},
      {"trailing bytes", "[" + kGood + "] x", "trailing characters"},
      {"attribution without conversation",
       "[" + with("\"atMs\":5", "\"atMs\":5,\"attribution\":{\"turnId\":\"t\"}") + "]",
       "missing field `conversationId`"},
      {"not an array", kGood, "invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's folder, including its index.json.damaged, so the last check
    // cannot pass on a leftover.
    fs::remove_all(folder());
    fs::create_directories(folder());
    write_file(folder() / "index.json", c.text);
    // Capturing starts just before the read, so the single line expected below belongs to that
    // read alone.
    base::LogCapture log;
    EXPECT_TRUE(index().empty());
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("file-history: Index nicht lesbar (", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" at line "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("column"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(") — starte leer."), std::string::npos) << lines[0];

    // The next append keeps the unreadable file aside and starts over with the new entry.
    auto id = append_entry(*store_, workspace_core::Scope::Code, plain_entry("9-9-9", now_ms()));
    ASSERT_TRUE(id);
    auto entries = index();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].id, "9-9-9");
    // The damaged copy must equal the original text byte for byte, so nothing the user had is lost
    // when the index starts over.
    EXPECT_EQ(read_file(folder() / "index.json.damaged"), c.text);
  }
}

// The index edited behind the store's back, each way changing one part of the file's identity.
TEST_F(HistoryTest, AnIndexChangedBehindTheStoreIsReadAfresh) {
  // Each edit isolates one sign of change: inode, modification time or size. A store that compared
  // fewer of these would keep answering with the old entries in at least one case.
  enum class Edit { NewFileSameSizeAndTime, InPlaceSameSizeNewTime, InPlaceNewSizeSameTime, Damaged, Removed };
  struct Case {
    const char* what;
    Edit edit;
    std::vector<std::string> ids;  // expected after the edit
    bool logged = false;
  };
  const std::vector<Case> cases = {
      {"new inode", Edit::NewFileSameSizeAndTime, {"1-1-1", "2-2-9"}},
      {"new mtime", Edit::InPlaceSameSizeNewTime, {"1-1-1", "2-2-9"}},
      {"new size", Edit::InPlaceNewSizeSameTime, {"1-1-1", "2-2-99"}},
      {"damaged", Edit::Damaged, {}, true},
      {"removed", Edit::Removed, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder());
    put_index(*store_, folder(), {plain_entry("1-1-1", now_ms()), plain_entry("2-2-2", now_ms())});
    const fs::path file = folder() / "index.json";
    // This read gives the store a chance to remember the parsed index. Without it, the read after
    // the edit would be the first one and would prove nothing about stale data.
    ASSERT_EQ(index().size(), 2u);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    std::string text = read_file(file);
    const auto at = text.find("\"2-2-2\"");
    ASSERT_NE(at, std::string::npos);
    // Sets only the modification time; UTIME_OMIT leaves the access time as it is. It is needed
    // because writing a file updates its time by itself.
    auto set_mtime = [&](const fs::path& p, timespec t) {
      const timespec times[2] = {{0, UTIME_OMIT}, t};
      ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    };
    // Truncates and rewrites the existing file. Without a rename or a fresh file the inode stays
    // the same, which the check after the switch confirms.
    auto overwrite_in_place = [&](const std::string& bytes) {
      int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
      ::close(fd);
    };
    switch (c.edit) {
      case Edit::NewFileSameSizeAndTime: {
        // The quoted id is 7 bytes, and so is its replacement, so the size does not change. The
        // file is prepared beside the index, given the old time and then renamed over it, leaving
        // the inode as the telling difference.
        write_file(folder() / "edited", text.replace(at, 7, "\"2-2-9\""));
        set_mtime(folder() / "edited", before.st_mtim);
        fs::rename(folder() / "edited", file);
        break;
      }
      case Edit::InPlaceSameSizeNewTime:
        overwrite_in_place(text.replace(at, 7, "\"2-2-9\""));
        // A full second is added so that the time differs even on a file system with coarse
        // timestamps.
        set_mtime(file, timespec{before.st_mtim.tv_sec + 1, before.st_mtim.tv_nsec});
        break;
      case Edit::InPlaceNewSizeSameTime:
        // "2-2-99" with its quotes is 8 bytes in place of 7, so the file grows by one byte while
        // inode and modification time stay put.
        overwrite_in_place(text.replace(at, 7, "\"2-2-99\""));
        set_mtime(file, before.st_mtim);
        break;
      case Edit::Damaged:
        // Overwriting the id's opening quote breaks the JSON without changing the size. replace
        // alters text itself, so text holds the damaged bytes for the comparison at the end of the
        // case.
        overwrite_in_place(text.replace(at, 1, "x"));
        set_mtime(file, timespec{before.st_mtim.tv_sec + 1, before.st_mtim.tv_nsec});
        break;
      case Edit::Removed: fs::remove(file); break;
    }
    struct stat after {};
    if (c.edit != Edit::Removed) {
      ASSERT_EQ(::stat(file.c_str(), &after), 0);
      // Guards the test's own setup: only the rename may produce a new inode, otherwise the
      // in-place cases would pass for the wrong reason.
      EXPECT_EQ(after.st_ino != before.st_ino, c.edit == Edit::NewFileSameSizeAndTime);
    }
    base::LogCapture log;
    std::vector<std::string> ids;
    for (const auto& e : index()) ids.push_back(e.id);
    EXPECT_EQ(ids, c.ids);
    auto lines = log.take();
    ASSERT_EQ(lines.size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_EQ(lines[0].rfind("file-history: Index nicht lesbar (", 0), 0u) << lines[0];
    }

    // An append builds on what is on disk now.
    ASSERT_TRUE(append_entry(*store_, workspace_core::Scope::Code, plain_entry("3-3-3", now_ms())));
    ids.clear();
    for (const auto& e : index()) ids.push_back(e.id);
    // After a damaged or removed index nothing survives, so the appended entry stands alone; in
    // the other cases it follows the edited ids, such as 1-1-1, 2-2-9, 3-3-3.
    auto expected = c.ids;
    expected.push_back("3-3-3");
    EXPECT_EQ(ids, expected);
    if (c.logged) {
      EXPECT_EQ(read_file(folder() / "index.json.damaged"), text);
    }
  }
}

// A missing index is the normal state before the first entry, so unlike a malformed one it must
// not log.
TEST_F(HistoryTest, AMissingIndexReadsEmptySilently) {
  base::LogCapture log;
  EXPECT_TRUE(index().empty());
  EXPECT_TRUE(log.take().empty());
}

TEST_F(HistoryTest, BlobNamesAreDigitsAndDashesUpTo128Bytes) {
  EXPECT_TRUE(blob_path(folder(), std::string(128, '7')));
  EXPECT_TRUE(blob_path(folder(), "17-3-0"));
  // The name becomes a path component, so a slash or ".." could lead out of the blobs folder. The
  // empty name and 129 bytes mark the two ends of the allowed length.
  for (std::string bad : {std::string(), std::string(129, '1'), std::string("1/2"), std::string("1.2"),
                          std::string("12a"), std::string("..")}) {
    EXPECT_FALSE(blob_path(folder(), bad)) << bad;
  }
}

TEST_F(HistoryTest, AnAppendOnARewindingThreadTakesTheGroupAndDropsTheAttribution) {
  auto e = plain_entry("1-1-1", now_ms());
  e.attribution = EntryAttribution{"c", "t"};
  {
    // The group applies to this thread for as long as the scope object lives. The closing brace
    // ends it, so the second append of the same entry keeps its attribution and gets no group.
    UndoGroupScope group("5-5-5");
    ASSERT_TRUE(append_entry(*store_, workspace_core::Scope::Code, e));
  }
  e.id = "1-1-2";
  ASSERT_TRUE(append_entry(*store_, workspace_core::Scope::Code, e));
  auto entries = index();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].undo_group, "5-5-5");
  EXPECT_EQ(entries[0].attribution, std::nullopt);
  EXPECT_EQ(entries[1].undo_group, std::nullopt);
  EXPECT_TRUE(entries[1].attribution);
}

TEST_F(HistoryTest, WithoutAStoreAppendsStoreNothingAndSendNoEvent) {
  // Rebuilds the store with no root folder. Appending must then report failure, while listing and
  // clearing quietly find nothing.
  store_.emplace(&app_, std::nullopt);
  EXPECT_FALSE(append_entry(*store_, workspace_core::Scope::Code, plain_entry("1-1-1", 1)));
  EXPECT_TRUE(list_entries(*store_, workspace_core::Scope::Code, {}).empty());
  EXPECT_EQ(clear_entries(*store_, workspace_core::Scope::Code, std::nullopt), 0u);
  EXPECT_EQ(backend_.emitted().size(), 0u);
}

TEST_F(HistoryTest, CollectionExpiresStrictlyOlderThanThirtyDaysWithTheBlob) {
  base::FakeClock clock;
  clock.set_system(std::chrono::system_clock::time_point(std::chrono::milliseconds(100 * kDayMs)));
  base::set_clock_for_testing(&clock);
  // The clock stands at day 100, so thirty days back is day 70. An entry exactly at the cutoff
  // stays and one a single millisecond older goes, together with its blob.
  const std::uint64_t cutoff = 70 * kDayMs;
  auto at_cutoff = plain_entry("1-1-1", cutoff);
  auto older = plain_entry("1-1-2", cutoff - 1);
  at_cutoff.blob = at_cutoff.id;
  older.blob = older.id;
  write_file(folder() / "blobs" / at_cutoff.id, "kept");
  write_file(folder() / "blobs" / older.id, "gone");
  put_index(*store_, folder(), {older, at_cutoff});
  collect_garbage(*store_, workspace_core::Scope::Code);
  auto entries = index();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, at_cutoff.id);
  EXPECT_TRUE(fs::exists(folder() / "blobs" / at_cutoff.id));
  EXPECT_FALSE(fs::exists(folder() / "blobs" / older.id));
}

TEST_F(HistoryTest, CollectionKeepsFiveThousandEntriesAndLeavesAnUntouchedIndexAlone) {
  std::vector<FileHistoryEntry> entries;
  // One entry over the limit of 5000, with times rising with i, so 1-1-0 is the oldest and the one
  // to be dropped.
  for (std::uint64_t i = 0; i < 5001; ++i)
    entries.push_back(plain_entry("1-1-" + std::to_string(i), now_ms() - 5001 + i));
  // With the swap, removing by position would drop 1-1-1; removing by time drops 1-1-0.
  std::swap(entries[0], entries[1]);  // the oldest is not first in the index
  put_index(*store_, folder(), entries);
  collect_garbage(*store_, workspace_core::Scope::Code);
  auto kept = index();
  ASSERT_EQ(kept.size(), 5000u);
  for (const auto& e : kept) EXPECT_NE(e.id, "1-1-0");
  EXPECT_EQ(kept[0].id, "1-1-1");  // sorted oldest first after removing

  // The count is now exactly at the limit and nothing is old enough to expire, so a second
  // collection must leave the bytes unchanged.
  const std::string before = read_file(folder() / "index.json");
  collect_garbage(*store_, workspace_core::Scope::Code);
  EXPECT_EQ(read_file(folder() / "index.json"), before);
}

TEST_F(HistoryTest, CollectionEvictsTheOldestBlobsOverOneGibibyte) {
  // Three blobs make 1800 MiB against a limit of 1024. Dropping the oldest leaves 1200, still too
  // much; dropping the next leaves 600, so only the newest stays.
  constexpr std::uint64_t k600MiB = 600ull << 20;
  std::vector<FileHistoryEntry> entries;
  for (int i = 0; i < 3; ++i) {
    auto e = plain_entry("1-1-" + std::to_string(i), now_ms() - 10 + std::uint64_t(i));
    e.blob = e.id;
    e.size = k600MiB;
    // Sparse files report the full length without filling the disk with that much data.
    sparse_file(folder() / "blobs" / e.id, k600MiB);
    entries.push_back(e);
  }
  put_index(*store_, folder(), entries);
  collect_garbage(*store_, workspace_core::Scope::Code);
  auto kept = index();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, "1-1-2");
  EXPECT_FALSE(fs::exists(folder() / "blobs" / "1-1-0"));
  EXPECT_FALSE(fs::exists(folder() / "blobs" / "1-1-1"));
  EXPECT_TRUE(fs::exists(folder() / "blobs" / "1-1-2"));
}

TEST_F(HistoryTest, ConcurrentAppendsAreAllKept) {
  std::vector<std::thread> threads;
  // Eight threads with 50 appends each give 400 entries. A lost update would lower the count, and
  // an id handed out twice would shrink the set below.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 50; ++i)
        (void)append_entry(*store_, workspace_core::Scope::Code, plain_entry(next_id(*store_), now_ms()));
    });
  }
  for (auto& t : threads) t.join();
  auto entries = index();
  EXPECT_EQ(entries.size(), 400u);
  std::set<std::string> ids;
  for (const auto& e : entries) ids.insert(e.id);
  EXPECT_EQ(ids.size(), 400u);
}

TEST_F(HistoryTest, ClearingByKindKeepsTheOthersAndTheirBlobs) {
  // The times 1 and 2 lie far beyond the thirty-day limit, yet the trash entry must survive:
  // clearing goes by kind and does not expire by age.
  auto backup = plain_entry("1-1-1", 1);
  backup.blob = backup.id;
  auto trash = plain_entry("1-1-2", 2);
  trash.kind = HistoryKind::Trash;
  trash.blob = trash.id;
  write_file(folder() / "blobs" / backup.id, "b");
  write_file(folder() / "blobs" / trash.id, "t");
  put_index(*store_, folder(), {backup, trash});
  EXPECT_EQ(clear_entries(*store_, workspace_core::Scope::Code, HistoryKind::Backup), 1u);
  auto left = index();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, trash.id);
  EXPECT_TRUE(fs::exists(folder() / "blobs" / trash.id));
  EXPECT_FALSE(fs::exists(folder() / "blobs" / backup.id));
  // Only the clearing sends an event, and it sends one for the whole call.
  EXPECT_EQ(changed_events(), 1);
}

// The store's root: the data folder, else the runtime folder when only this user may use it,
// else a fresh private temporary folder.
TEST(StoreRoot, FallsBackToPrivateFoldersOnly) {
  base::TempDir tmp;
  // Roots are compared as paths below, so symbolic links in the temporary folder's own path are
  // resolved first.
  const fs::path base = fs::canonical(tmp.path());
  // Describes the obstacles placed before init runs and which root it should then choose.
  struct Case {
    const char* what;
    bool data_blocked;
    bool runtime_open;
    const char* expected;  // "data", "runtime" or "temp"
    bool data_foreign = false;
  };
  for (const Case& c : {Case{"data folder", false, false, "data"}, Case{"runtime folder", true, false, "runtime"},
                        Case{"runtime folder open to others", true, true, "temp"},
                        Case{"data folder of another user", false, false, "runtime", true}}) {
    SCOPED_TRACE(c.what);
    if (c.data_foreign && ::geteuid() != 0) continue;  // only root can give a folder away
    const fs::path dir = base / c.what;
    framework::AppPaths paths;
    paths.data_dir = dir / "data" / "dev.ambrel.desktop";
    paths.runtime_dir = dir / "run" / "dev.ambrel.desktop";
    paths.temp_dir = dir / "tmp";
    fs::create_directories(paths.temp_dir);
    // A regular file where the data folder belongs means no folder can be created beneath it, so
    // init has to move on to the next choice.
    if (c.data_blocked) write_file(paths.data_dir, "not a folder");
    if (c.data_foreign) {
      // The folder exists but belongs to user 65534, so it must be passed over even though root
      // could write to it.
      fs::create_directories(paths.data_dir / "file-history");
      ASSERT_EQ(::chown((paths.data_dir / "file-history").c_str(), 65534, 65534), 0);
    }
    if (c.runtime_open) {
      // The folder is made beforehand and opened to 0755, so others could read it. It must be
      // refused rather than used, which leaves the temporary folder.
      fs::create_directories(paths.runtime_dir / "file-history");
      ::chmod((paths.runtime_dir / "file-history").c_str(), 0755);
    }
    test_support::FakeBackend backend;
    framework::App app(paths, &backend);
    base::LogCapture log;
    init(app);
    const Store* store = app.state<Store>();
    ASSERT_TRUE(store);
    auto folder = scope_folder(*store, workspace_core::Scope::Code);
    ASSERT_TRUE(folder);
    const fs::path root = folder->parent_path();
    if (std::string_view(c.expected) == "data") {
      EXPECT_EQ(root, paths.data_dir / "file-history");
    }
    if (std::string_view(c.expected) == "runtime") {
      EXPECT_EQ(root, paths.runtime_dir / "file-history");
    }
    if (std::string_view(c.expected) == "temp") {
      // The full name cannot be predicted, so only its parent and its prefix are checked.
      EXPECT_EQ(root.parent_path(), paths.temp_dir);
      EXPECT_EQ(root.filename().string().rfind("zorv-file-history-", 0), 0u) << root;
    }
    EXPECT_EQ(mode_of(root), 0700u);
    // A second call keeps the first store.
    init(app);
    // Both the store object and its folder must stay the same. In the temporary case a second
    // setup could otherwise pick a different folder and leave the earlier history behind.
    EXPECT_EQ(app.state<Store>(), store);
    EXPECT_EQ(scope_folder(*store, workspace_core::Scope::Code), folder);
  }
}

}  // namespace
}  // namespace file_history::test
