// The index's journal: appends leave index.json alone until a fold, a store that stopped without
// folding (copied as a crash would leave it) reads every append back, a damaged tail is dropped
// with the rest kept, a journal left from a cut-short fold is ignored, and an index.json of the
// plain array form is read and folded into the same form.
#include <signal.h>
#include <sys/resource.h>

#include <random>
#include <set>

#include "base/log_capture.h"
#include "file_history/internal/store_parts.h"
#include "support/file_history/fixture.h"

namespace file_history::test {
namespace {

FileHistoryEntry plain_entry(std::string id, std::uint64_t at_ms, std::string note = {}) {
  FileHistoryEntry e;
  e.id = std::move(id);
  e.path = "/w/" + e.id;
  e.name = e.id;
  e.operation = "writeFile";
  e.at_ms = at_ms;
  if (!note.empty()) e.note = std::move(note);
  return e;
}

std::vector<std::string> ids_of(const std::vector<FileHistoryEntry>& entries) {
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.id);
  return ids;
}

class JournalTest : public HistoryTest {
 protected:
  void append(const std::string& id, std::string note = {}) {
    ASSERT_TRUE(append_entry(*store_, workspace_core::Scope::Code, plain_entry(id, now_ms(), std::move(note))));
  }
  fs::path journal() const { return folder() / "index.journal"; }
  // The store's files as a process killed now would leave them, read by a store of their own.
  std::vector<std::string> read_as_after_a_crash(const std::function<void(const fs::path&)>& edit = {}) {
    const fs::path other = base_ / ("crashed-" + std::to_string(++crashes_));
    fs::create_directories(other);
    fs::copy(folder(), other / "code", fs::copy_options::recursive);
    if (edit) edit(other / "code");
    Store reader(&app_, other);
    IndexLock lock(reader);
    return ids_of(read_index(reader, other / "code"));
  }
  int crashes_ = 0;
};

TEST_F(JournalTest, AnAppendWritesOneLineAndLeavesIndexJsonAlone) {
  append("1-1-1");
  fold_journals(*store_);
  const std::string folded = read_file(folder() / "index.json");
  const auto before = fs::last_write_time(folder() / "index.json");
  append("1-1-2");
  append("1-1-3");
  EXPECT_EQ(read_file(folder() / "index.json"), folded);
  EXPECT_EQ(fs::last_write_time(folder() / "index.json"), before);
  const std::string lines = read_file(journal());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3);  // the header and the two entries
  EXPECT_EQ(mode_of(journal()), 0600u);
  EXPECT_EQ(ids_of(index()), (std::vector<std::string>{"1-1-1", "1-1-2", "1-1-3"}));

  fold_journals(*store_);
  EXPECT_FALSE(fs::exists(journal()));
  auto parsed = parse_index(read_file(folder() / "index.json"));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(ids_of(*parsed), (std::vector<std::string>{"1-1-1", "1-1-2", "1-1-3"}));
}

TEST_F(JournalTest, EveryAppendSurvivesAStopWithoutAFold) {
  for (int i = 0; i < 5; ++i) append("2-2-" + std::to_string(i));
  EXPECT_EQ(read_as_after_a_crash(), ids_of(index()));
  EXPECT_EQ(ids_of(index()).size(), 5u);
}

TEST_F(JournalTest, ALongJournalIsFoldedOnItsOwn) {
  const std::string note(300'000, 'n');
  for (int i = 0; i < 4; ++i) append("3-3-" + std::to_string(i), note);
  // Past its bound the journal went into index.json; what came after is a new journal.
  auto parsed = parse_index(read_file(folder() / "index.json"));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(ids_of(*parsed), (std::vector<std::string>{"3-3-0", "3-3-1", "3-3-2", "3-3-3"}));
  EXPECT_FALSE(fs::exists(journal()));
}

TEST_F(JournalTest, ADamagedJournalDropsItsTailAndKeepsTheRest) {
  struct Case {
    const char* what;
    std::string tail;  // appended to the journal as a crash might leave it
    std::vector<std::string> ids;
    bool logged;
  };
  const std::vector<std::string> whole = {"4-4-0", "4-4-1", "4-4-2"};
  const std::vector<Case> cases = {
      {"a last line cut short", "{\"id\":\"4-4-9\",\"kind\":\"bac", whole, false},
      {"a last line of nothing but a brace", "{", whole, false},
      {"a whole line that does not read", "{\"id\":\"4-4-9\"}\n", whole, true},
      {"a line that is not JSON, then an entry", "x\n" + entry_json(plain_entry("4-4-8", 1)) + "\n", whole, true},
  };
  for (int i = 0; i < 3; ++i) append("4-4-" + std::to_string(i));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::LogCapture log;
    auto ids = read_as_after_a_crash([&](const fs::path& code) {
      std::ofstream(code / "index.journal", std::ios::app | std::ios::binary) << c.tail;
    });
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(log.take().size(), c.logged ? 1u : 0u);
  }
}

TEST_F(JournalTest, AppendsAfterACutShortLineAreKept) {
  for (int i = 0; i < 2; ++i) append("5-5-" + std::to_string(i));
  // The process died in the middle of a line; the next one starts on these files.
  const fs::path other = base_ / "restarted";
  fs::create_directories(other);
  fs::copy(folder(), other / "code", fs::copy_options::recursive);
  std::ofstream(other / "code" / "index.journal", std::ios::app | std::ios::binary) << "{\"id\":\"5-5-";
  {
    Store next(&app_, other);
    ASSERT_TRUE(append_entry(next, workspace_core::Scope::Code, plain_entry("5-5-7", now_ms())));
    ASSERT_TRUE(append_entry(next, workspace_core::Scope::Code, plain_entry("5-5-8", now_ms())));
    // Copied before this store folds at its end: as a second crash would leave it.
    fs::create_directories(base_ / "again");
    fs::copy(other / "code", base_ / "again" / "code", fs::copy_options::recursive);
  }
  Store reader(&app_, base_ / "again");
  IndexLock lock(reader);
  EXPECT_EQ(ids_of(read_index(reader, base_ / "again" / "code")),
            (std::vector<std::string>{"5-5-0", "5-5-1", "5-5-7", "5-5-8"}));
}

TEST_F(JournalTest, AJournalLeftByACutShortFoldIsIgnored) {
  for (int i = 0; i < 3; ++i) append("6-6-" + std::to_string(i));
  const std::string left = read_file(journal());
  struct Case {
    const char* what;
    std::function<void()> fold;
    std::vector<std::string> ids;
  };
  // Each fold rewrites index.json; the old journal, put back, must not bring anything back.
  const std::vector<Case> cases = {
      {"an entry removed", [&] { ASSERT_TRUE(remove_entry(*store_, folder(), "6-6-2")); }, {"6-6-0", "6-6-1"}},
      {"everything cleared",
       [&] { ASSERT_TRUE(clear_entries(*store_, workspace_core::Scope::Code, std::nullopt)); },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.fold();
    EXPECT_EQ(ids_of(index()), c.ids);
    auto ids = read_as_after_a_crash([&](const fs::path& code) { write_file(code / "index.journal", left); });
    EXPECT_EQ(ids, c.ids);
  }
}

TEST_F(JournalTest, TheCollectionAtTheCapIsJournaledInTheSameOrder) {
  std::vector<FileHistoryEntry> seed;
  const std::uint64_t now = now_ms();
  for (std::uint64_t i = 0; i < 5000; ++i) seed.push_back(plain_entry("7-7-" + std::to_string(i), now - 10'000 + i));
  std::swap(seed[3], seed[4]);  // out of time order: the collection sorts what it keeps
  {
    IndexLock lock(*store_);
    ASSERT_TRUE(write_index(*store_, folder(), seed));
  }
  const std::string folded = read_file(folder() / "index.json");
  append("7-7-new");
  append("7-7-newer");
  auto kept = ids_of(index());
  ASSERT_EQ(kept.size(), 5000u);
  EXPECT_EQ(kept[0], "7-7-2");
  EXPECT_EQ(kept[1], "7-7-3");
  EXPECT_EQ(kept[2], "7-7-4");
  EXPECT_EQ(kept.back(), "7-7-newer");
  EXPECT_EQ(read_file(folder() / "index.json"), folded);
  EXPECT_EQ(read_as_after_a_crash(), kept);
}

// The collection at the cap runs in the append's own journal write: when that write fails, the
// oldest entry stays listed with its blob, and the next append that goes through drops both.
TEST_F(JournalTest, AnAppendAtTheCapThatCannotBeWrittenDropsNothing) {
  std::vector<FileHistoryEntry> seed;
  const std::uint64_t now = now_ms();
  for (std::uint64_t i = 0; i < 5000; ++i) seed.push_back(plain_entry("6-6-" + std::to_string(i), now - 10'000 + i));
  seed[0].blob = seed[0].id;
  seed[0].size = 4;
  write_file(folder() / "blobs" / seed[0].id, "kept");
  {
    IndexLock lock(*store_);
    ASSERT_TRUE(write_index(*store_, folder(), seed));
  }
  {
    // Past this size a write fails with EFBIG (the signal ignored), cutting the line short.
    struct sigaction ignore {
    }, before{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &before), 0);
    rlimit limit{}, was{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
    limit = was;
    // The journal's first line (about 60 bytes) fits, the entry's line does not.
    limit.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    const bool stored =
        append_entry(*store_, workspace_core::Scope::Code, plain_entry("6-6-refused", now_ms())).has_value();
    ::setrlimit(RLIMIT_FSIZE, &was);
    ::sigaction(SIGXFSZ, &before, nullptr);
    EXPECT_FALSE(stored);
  }
  EXPECT_TRUE(fs::exists(folder() / "blobs" / "6-6-0"));
  auto listed = ids_of(index());
  ASSERT_EQ(listed.size(), 5000u);
  EXPECT_EQ(listed[0], "6-6-0");
  EXPECT_EQ(read_as_after_a_crash(), listed);

  append("6-6-new");
  EXPECT_FALSE(fs::exists(folder() / "blobs" / "6-6-0"));
  listed = ids_of(index());
  ASSERT_EQ(listed.size(), 5000u);
  EXPECT_EQ(listed[0], "6-6-1");
  EXPECT_EQ(listed.back(), "6-6-new");
  EXPECT_EQ(read_as_after_a_crash(), listed);
}

TEST_F(JournalTest, AnIndexOfThePlainArrayFormIsReadAndFoldedInThatForm) {
  // As every earlier version wrote it: one compact array, no journal beside it.
  const std::string older =
      "[{\"id\":\"1-1-1\",\"kind\":\"backup\",\"path\":\"/w/a\",\"name\":\"a\",\"operation\":\"editFile\","
      "\"atMs\":" +
      std::to_string(now_ms() - 1000) +
      ",\"attribution\":{\"conversationId\":\"c\",\"turnId\":null},\"isDir\":false,\"size\":3,"
      "\"existedBefore\":true,\"movedFrom\":null,\"blob\":\"1-1-1\",\"note\":null,\"afterSha256\":null,"
      "\"undoGroup\":null,\"mode\":420}]";
  write_file(folder() / "index.json", older);
  auto read = index();
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].mode, 0644u);
  append("1-1-2");
  EXPECT_EQ(read_file(folder() / "index.json"), older);
  fold_journals(*store_);
  ASSERT_EQ(index().size(), 2u);
  const std::string added =
      "{\"id\":\"1-1-2\",\"kind\":\"backup\",\"path\":\"/w/1-1-2\",\"name\":\"1-1-2\",\"operation\":\"writeFile\","
      "\"atMs\":" +
      std::to_string(index()[1].at_ms) +
      ",\"attribution\":null,\"isDir\":false,\"size\":0,\"existedBefore\":false,\"movedFrom\":null,\"blob\":null,"
      "\"note\":null,\"afterSha256\":null,\"undoGroup\":null}";
  EXPECT_EQ(read_file(folder() / "index.json"), older.substr(0, older.size() - 1) + "," + added + "]");
}

// The collection orders what it keeps knowing how much of the list is in order already; whatever
// that prefix and tail, the result is the stable sort's, equal times in index order.
TEST(OrderByTime, OrdersAsAStableSortWouldForAnyTail) {
  std::mt19937 rng(7);
  for (std::size_t prefix : {0u, 1u, 40u}) {
    for (std::size_t tail : {0u, 1u, 2u, 5u, 32u, 33u, 90u}) {
      SCOPED_TRACE(std::to_string(prefix) + " ordered, " + std::to_string(tail) + " after");
      internal::Entries list;
      for (std::size_t i = 0; i < prefix; ++i) list.push_back(plain_entry("p" + std::to_string(i), 10 + i / 3));
      // Times around the prefix's, many of them equal to one there.
      for (std::size_t i = 0; i < tail; ++i) list.push_back(plain_entry("t" + std::to_string(i), 8 + rng() % 20));
      std::vector<FileHistoryEntry> expected(list.begin(), list.end());
      std::stable_sort(expected.begin(), expected.end(),
                       [](const auto& a, const auto& b) { return a.at_ms < b.at_ms; });
      internal::order_by_time(list, prefix);
      EXPECT_EQ(ids_of({list.begin(), list.end()}), ids_of(expected));
    }
  }
}

TEST_F(JournalTest, AnAppendOlderThanTheCutoffIsCollectedAtOnce) {
  append("8-8-0");
  const std::uint64_t month = 31ull * 86'400'000;
  ASSERT_TRUE(append_entry(*store_, workspace_core::Scope::Code, plain_entry("8-8-old", now_ms() - month)));
  append("8-8-1");
  EXPECT_EQ(ids_of(index()), (std::vector<std::string>{"8-8-0", "8-8-1"}));
  EXPECT_EQ(read_as_after_a_crash(), (std::vector<std::string>{"8-8-0", "8-8-1"}));
}

}  // namespace
}  // namespace file_history::test
