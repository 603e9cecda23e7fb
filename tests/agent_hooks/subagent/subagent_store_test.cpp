// The sub-agent store against real folders in a private temporary tree: the id rule, the size
// limit, replacing and reading transcripts, listing, pruning by size and age (on a fake clock),
// deletion, the private modes, and the commands' runner and adapters.
#include "agent_hooks/subagent_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/temp_home.h"
#include "framework/runtime.h"
#include "support/command_call.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent_hooks::kBadId;
using test_support::mode_of;
using test_support::read_file;
using test_support::write_file;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Sets a file's modification time.
void set_mtime(const fs::path& p, std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// A sparse file of `size` bytes with the given modification time.
void sparse(const fs::path& p, std::uint64_t size, std::chrono::system_clock::time_point t) {
  write_file(p, "");
  ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
  set_mtime(p, t);
}

class SubagentStore : public ::testing::Test {
 protected:
  fs::path conversation(std::string_view id) const { return root / std::string(id); }
  fs::path transcript(std::string_view conversation_id, std::string_view task_id) const {
    return root / std::string(conversation_id) / (std::string(task_id) + ".json");
  }

  base::TempDir dir;
  fs::path root = dir.path() / "data" / "subagents";
};

TEST_F(SubagentStore, IdRuleForEveryOperation) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {std::string(128, 'a'), true},
      {"Az09-_", true},
      {std::string(129, 'a'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"a.b", false},
      {"a/b", false},
      {"a b", false},
      {"caf\xc3\xa9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto as_conversation = agent_hooks::put_in(root, c.id, "task", "x");
    auto as_task = agent_hooks::put_in(root, "conv", c.id, "x");
    EXPECT_EQ(as_conversation.has_value(), c.ok);
    EXPECT_EQ(as_task.has_value(), c.ok);
    if (c.ok) continue;
    EXPECT_EQ(as_conversation.error(), kBadId);
    EXPECT_EQ(as_task.error(), kBadId);
    EXPECT_EQ(agent_hooks::get_in(root, c.id, "task").error(), kBadId);
    EXPECT_EQ(agent_hooks::get_in(root, std::nullopt, c.id).error(), kBadId);
    EXPECT_EQ(agent_hooks::get_in(root, "conv", c.id).error(), kBadId);
    EXPECT_EQ(agent_hooks::list_in(root, c.id).error(), kBadId);
    EXPECT_EQ(agent_hooks::delete_in(root, c.id).error(), kBadId);
  }
  EXPECT_EQ(read_file(transcript(std::string(128, 'a'), "task")), "x");
}

TEST_F(SubagentStore, LargestTranscriptIsStoredOneByteMoreIsRefusedBeforeTheIds) {
  const std::string largest(agent_hooks::kLargestTranscript, 'x');
  ASSERT_TRUE(agent_hooks::put_in(root, "c", "t", largest));
  EXPECT_EQ(fs::file_size(transcript("c", "t")), agent_hooks::kLargestTranscript);

  const std::string over = largest + "y";
  const std::pair<std::string_view, std::string_view> ids[] = {{"c", "u"}, {"a/b", "u"}, {"c", ""}};
  for (const auto& [conversation_id, task_id] : ids) {
    auto r = agent_hooks::put_in(root, conversation_id, task_id, over);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), agent_hooks::kTooLarge);
  }
  EXPECT_FALSE(fs::exists(transcript("c", "u")));
}

TEST_F(SubagentStore, PutReplacesAndGetAndListSeeTheNewText) {
  ASSERT_TRUE(agent_hooks::put_in(root, "c", "t", "first"));
  ASSERT_TRUE(agent_hooks::put_in(root, "c", "t", "zweiter Text \xe2\x9c\x93"));
  EXPECT_EQ(agent_hooks::get_in(root, "c", "t").value(), "zweiter Text \xe2\x9c\x93");
  auto listed = agent_hooks::list_in(root, "c").value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].task_id, "t");
  EXPECT_EQ(listed[0].content, "zweiter Text \xe2\x9c\x93");
  // No temporary stays beside the transcript.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(conversation("c"))) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"t.json"});
}

TEST_F(SubagentStore, ReadersSeeAWholeTranscriptWhilePutsReplaceIt) {
  std::vector<std::string> texts;
  for (char c : std::string("abcd")) texts.push_back(std::string(256 * 1024, c));
  ASSERT_TRUE(agent_hooks::put_in(root, "c", "t", texts[0]));
  std::atomic<bool> writing{true};
  std::atomic<int> failed_puts{0}, torn_reads{0};
  {
    std::vector<std::jthread> threads;
    for (const auto& text : texts) {
      threads.emplace_back([&, text] {
        for (int i = 0; i < 20; ++i)
          if (!agent_hooks::put_in(root, "c", "t", text)) ++failed_puts;
      });
    }
    std::jthread reader([&] {
      while (writing) {
        auto got = agent_hooks::get_in(root, "c", "t");
        // Once stored, the transcript is never missing nor half-written.
        if (!got || !*got || std::find(texts.begin(), texts.end(), **got) == texts.end()) ++torn_reads;
      }
    });
    for (auto& t : threads) t.join();
    writing = false;
  }
  EXPECT_EQ(failed_puts, 0);
  EXPECT_EQ(torn_reads, 0);
  EXPECT_EQ(agent_hooks::list_in(root, "c").value().size(), 1u);
}

TEST_F(SubagentStore, FoldersAndFilesArePrivateWhateverTheUmask) {
  const mode_t old = ::umask(022);
  auto r = agent_hooks::put_in(root, "c", "t", "x");
  ::umask(old);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(conversation("c")), 0700u);
  EXPECT_EQ(mode_of(transcript("c", "t")), 0600u);
}

TEST_F(SubagentStore, GetFindsATaskInAnyConversation) {
  ASSERT_TRUE(agent_hooks::put_in(root, "one", "a", "A"));
  ASSERT_TRUE(agent_hooks::put_in(root, "two", "b", "B"));
  EXPECT_EQ(agent_hooks::get_in(root, std::nullopt, "b").value(), "B");
  EXPECT_EQ(agent_hooks::get_in(root, std::nullopt, "a").value(), "A");
  EXPECT_EQ(agent_hooks::get_in(root, std::nullopt, "none").value(), std::nullopt);
  EXPECT_EQ(agent_hooks::get_in(root, "one", "b").value(), std::nullopt);
  EXPECT_EQ(agent_hooks::get_in(root, "never", "a").value(), std::nullopt);
  // A store that was never written holds nothing.
  EXPECT_EQ(agent_hooks::get_in(dir.path() / "elsewhere", std::nullopt, "a").value(), std::nullopt);
}

TEST_F(SubagentStore, ReadFailuresOtherThanAbsenceAreErrors) {
  write_file(transcript("c", "bad"), "\xff\xfe");
  fs::create_directories(transcript("c", "dir"));
  EXPECT_EQ(agent_hooks::get_in(root, "c", "bad").error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(agent_hooks::get_in(root, "c", "dir").error(), "Is a directory (os error 21)");
  EXPECT_EQ(agent_hooks::read_if_present(root / "c" / "missing.json").value(), std::nullopt);
  // A path through a file is a failure, not an absence.
  EXPECT_EQ(agent_hooks::read_if_present(transcript("c", "bad") / "x").error(), "Not a directory (os error 20)");
}

TEST_F(SubagentStore, ListIsOldestFirstAndLeavesOutWhatIsNoTranscript) {
  const auto t0 = std::chrono::system_clock::now() - 1h;
  // Enough transcripts that the listing order is not the time order by chance.
  const std::pair<std::string_view, int> ages[] = {{"late", 5},   {"early", 0}, {"middle", 3},
                                                   {"second", 1}, {"last", 6},  {"third", 2}};
  for (const auto& [id, seconds] : ages) {
    write_file(transcript("c", id), std::string(1, static_cast<char>('A' + seconds)));
    set_mtime(transcript("c", id), t0 + std::chrono::seconds(seconds));
  }
  write_file(conversation("c") / "notes.txt", "x");
  write_file(conversation("c") / "bad id.json", "x");
  write_file(conversation("c") / ".json", "x");
  write_file(conversation("c") / "caf\xc3\xa9.json", "x");
  write_file(conversation("c") / "\xff.json", "x");
  write_file(transcript("c", "binary"), "\xc3(");
  fs::create_directories(transcript("c", "folder"));
  write_file(conversation("c") / ".tmp-1-0", "x");

  auto listed = agent_hooks::list_in(root, "c");
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> order;
  for (const auto& t : *listed) order.push_back(t.task_id + "=" + t.content);
  EXPECT_EQ(order, (std::vector<std::string>{"early=A", "second=B", "third=C", "middle=D", "late=F", "last=G"}));
  listed->resize(2);
  EXPECT_EQ(agent_hooks::to_json(*listed), R"([{"taskId":"early","content":"A"},{"taskId":"second","content":"B"}])");
  EXPECT_EQ(agent_hooks::list_in(root, "never").value().size(), 0u);
  EXPECT_EQ(agent_hooks::to_json({}), "[]");
}

TEST_F(SubagentStore, AFailedRenameLeavesNoTemporaryAndKeepsWhatWasThere) {
  // A folder in the transcript's place cannot be replaced by a file.
  write_file(transcript("c", "t") / "inside", "kept");
  auto r = agent_hooks::put_in(root, "c", "t", "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(conversation("c"))) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"t.json"});
  EXPECT_EQ(read_file(transcript("c", "t") / "inside"), "kept");
}

TEST_F(SubagentStore, ALeftoverTemporaryOfTheSamePidIsReplacedNeverWrittenThrough) {
  // Links in the place of this process's next temporaries, as a crashed run with the same pid
  // could have left them (the counter restarts at 0 in each process).
  base::TempDir outside;
  write_file(outside.path() / "target", "untouched");
  fs::create_directories(conversation("c"));
  for (int n = 0; n < 1000; ++n) {
    fs::create_symlink(outside.path() / "target",
                       conversation("c") / (".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n)));
  }
  auto r = agent_hooks::put_in(root, "c", "t", "new");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(transcript("c", "t")), "new");
  EXPECT_FALSE(fs::is_symlink(transcript("c", "t")));
  EXPECT_EQ(read_file(outside.path() / "target"), "untouched");
}

TEST_F(SubagentStore, AFileInTheConversationsPlaceFailsThePut) {
  write_file(conversation("c"), "not a folder");
  auto r = agent_hooks::put_in(root, "c", "t", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
  EXPECT_EQ(read_file(conversation("c")), "not a folder");
}

class Pruning : public SubagentStore {
 protected:
  void SetUp() override {
    clock.set_system(std::chrono::system_clock::now());
    base::set_clock_for_testing(&clock);
  }
  void TearDown() override { base::set_clock_for_testing(nullptr); }
  base::FakeClock clock;
};

TEST_F(Pruning, OverBudgetTheOldestGoFirstUntilTheStoreFitsAndTheNewOneStays) {
  const auto now = clock.system_now();
  // 260 MiB in three conversations; the put below adds one byte, so without the oldest the
  // store is still one byte over.
  sparse(transcript("a", "oldest"), 60 * kMiB, now - 3h);
  sparse(transcript("b", "older"), 60 * kMiB, now - 2h);
  sparse(transcript("a", "old"), 60 * kMiB, now - 1h);
  sparse(transcript("c", "recent"), 80 * kMiB, now - 1min);
  ASSERT_TRUE(agent_hooks::put_in(root, "d", "new", "n"));
  EXPECT_FALSE(fs::exists(transcript("a", "oldest")));
  EXPECT_FALSE(fs::exists(transcript("b", "older")));
  EXPECT_TRUE(fs::exists(transcript("a", "old")));
  EXPECT_TRUE(fs::exists(transcript("c", "recent")));
  EXPECT_EQ(read_file(transcript("d", "new")), "n");
  // The folder pruning emptied goes too; the others stay.
  EXPECT_FALSE(fs::exists(conversation("b")));
  EXPECT_TRUE(fs::exists(conversation("a")));
}

TEST_F(Pruning, ExactlyTheBudgetIsKept) {
  const auto now = clock.system_now();
  sparse(transcript("a", "big"), agent_hooks::kStoreBudget - 1, now - 1h);
  ASSERT_TRUE(agent_hooks::put_in(root, "a", "one", "1"));
  EXPECT_TRUE(fs::exists(transcript("a", "big")));
  ASSERT_TRUE(agent_hooks::put_in(root, "a", "two", "2"));
  EXPECT_FALSE(fs::exists(transcript("a", "big")));
  EXPECT_TRUE(fs::exists(transcript("a", "one")));
}

TEST_F(Pruning, OnlyFilesStrictlyOlderThanThirtyDaysGoAndTheFutureIsKept) {
  const auto now = clock.system_now();
  sparse(transcript("old", "t"), 10, now - agent_hooks::kMaxAge - 1s);
  sparse(transcript("edge", "t"), 10, now - agent_hooks::kMaxAge);
  sparse(transcript("future", "t"), 10, now + 24h * 400);
  sparse(conversation("old") / ".tmp-7-3", 10, now - agent_hooks::kMaxAge - 1h);
  fs::create_directories(conversation("empty"));
  write_file(root / "stray", "left alone");
  set_mtime(root / "stray", now - 24h * 365);
  // Pruning takes the time from base's clock, not from the files' clock.
  clock.set_system(now);
  ASSERT_TRUE(agent_hooks::put_in(root, "new", "t", "x"));
  EXPECT_FALSE(fs::exists(conversation("old")));
  EXPECT_TRUE(fs::exists(transcript("edge", "t")));
  EXPECT_TRUE(fs::exists(transcript("future", "t")));
  EXPECT_FALSE(fs::exists(conversation("empty")));
  EXPECT_EQ(read_file(root / "stray"), "left alone");

  // Later on the clock the edge case is old too; the file just written is not yet.
  clock.set_system(now + 1s);
  ASSERT_TRUE(agent_hooks::put_in(root, "new", "u", "y"));
  EXPECT_FALSE(fs::exists(conversation("edge")));
  EXPECT_TRUE(fs::exists(transcript("new", "t")));
}

TEST_F(Pruning, LinksAreNotFollowed) {
  const auto now = clock.system_now();
  base::TempDir outside;
  sparse(outside.path() / "victim.json", 10, now - 24h * 60);
  fs::create_directories(conversation("c"));
  fs::create_symlink(outside.path() / "victim.json", conversation("c") / "link.json");
  fs::create_directory_symlink(outside.path(), root / "linked");
  ASSERT_TRUE(agent_hooks::put_in(root, "c", "t", "x"));
  // Neither the file behind a link nor the link itself counts as an old transcript.
  EXPECT_TRUE(fs::exists(outside.path() / "victim.json"));
  EXPECT_TRUE(fs::is_symlink(conversation("c") / "link.json"));
  EXPECT_TRUE(fs::is_symlink(root / "linked"));
}

TEST_F(SubagentStore, DeleteRemovesTheConversationAndAMissingOneIsFine) {
  ASSERT_TRUE(agent_hooks::put_in(root, "c", "t", "x"));
  ASSERT_TRUE(agent_hooks::put_in(root, "d", "t", "y"));
  ASSERT_TRUE(agent_hooks::delete_in(root, "c"));
  EXPECT_FALSE(fs::exists(conversation("c")));
  EXPECT_TRUE(fs::exists(transcript("d", "t")));
  EXPECT_TRUE(agent_hooks::delete_in(root, "c"));
  EXPECT_TRUE(agent_hooks::delete_in(dir.path() / "never", "c"));
}

// The answer of the command `label` whose body is `body`, run on the process's runtime.
std::string run(std::string label, framework::PoolBody body) {
  auto sink = std::make_shared<test_support::AnswerRecorder>();
  auto how = agent_hooks::failures_named(label);
  framework::runtime().spawn(framework::answer_from_pool(
      test_support::invocation(nullptr, std::move(label), "{}", sink), std::move(body), std::move(how)));
  auto answer = sink->wait();
  return answer ? answer->text() : "<no answer>";
}

TEST(SubagentStoreRunner, AThrowingBodyAnswersWithTheCommandsName) {
  auto throwing = []() -> base::Result<std::string> { throw std::runtime_error("boom"); };
  EXPECT_EQ(run("subagent_store_put", throwing), R"(err "subagent_store_put failed: task panicked: boom")");
}

TEST(SubagentStoreRunner, TheBodysOwnAnswerPassesUnchanged) {
  auto failing = []() -> base::Result<std::string> { return base::fail("Ungültige Id."); };
  EXPECT_EQ(run("subagent_store_list", failing), R"(err "Ungültige Id.")");
  auto answering = []() -> base::Result<std::string> { return std::string(R"("text")"); };
  EXPECT_EQ(run("subagent_store_get", answering), R"(ok "text")");
}

}  // namespace
