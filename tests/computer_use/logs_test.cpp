// The activity log, the diagnostic log and the user's deny list on disk.
#include "computer_use/logs.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/io_error.h"
#include "computer_use/pipeline.h"
#include "support/computer_use/fake_desktop.h"
#include "framework/app_data_files.h"

namespace {

using namespace computer_use;
using cu_test::Rig;
using nlohmann::json;

// The 07777 mask drops the file type bits and keeps the permission bits with setuid, setgid and
// sticky, so a result of 0600 also proves that none of those three is set. A failed stat marks the
// test as failed but does not stop it, and the zeroed struct then yields 0.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Rewriting a file in place keeps its inode number, while renaming another file over it brings a
// new one. Comparing the numbers before and after a change tells the two ways of saving apart.
ino_t inode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// Each test gets its own rig and a frozen clock, so timestamps in the logs can be compared as
// exact text.
struct Logs : ::testing::Test {
  base::FakeClock clock;
  Rig rig;
  void SetUp() override {
    base::set_clock_for_testing(&clock);
    // The odd 123 milliseconds matter: a timestamp cut to whole seconds would end in 000 and fail
    // the comparisons.
    clock.set_system(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123)));
  }
  // The installed clock is a member of this fixture, so the global pointer has to be reset before
  // the member is destroyed.
  void TearDown() override { base::set_clock_for_testing(nullptr); }
  std::filesystem::path activity() const { return rig.paths().data_dir / "computer-use" / "activity.jsonl"; }
};

// Four calls leave three lines, because computerListApps writes no entry.
TEST_F(Logs, OneCompactLineARequestWithoutTheTypedText) {
  // Switched off: every request is refused, and each is recorded.
  const auto typed = json::parse(R"({"app":"Mail","text":"geheim","coordinate":[1,2],"element":3})");
  (void)cu_run(rig.app, *rig.state, "c1", "chat", "computerType", typed, false);
  (void)cu_run(rig.app, *rig.state, "c1", "chat", "computerListApps", json::object(), false);
  (void)cu_run(rig.app, *rig.state, "c2", "code", "computerRequestAccess", json::parse(R"({"apps":["A","B"]})"), false);
  (void)cu_run(rig.app, *rig.state, "c3", "code", "computerWave", json::parse(R"({"keys":"cmd+a"})"), false);
  const std::string refused = "Computernutzung ist für dich nicht freigegeben.";
  // The whole file is compared byte for byte. Keys stand in alphabetical order, missing values are
  // written as null, and every entry ends in a newline. The typed text and the coordinate appear
  // nowhere, and the two requested apps are joined into the single string "A, B".
  EXPECT_EQ(*base::read_file(activity()),
            R"({"app":"Mail","at":1700000000123,"conversationId":"c1","element":3,"error":")" + refused +
                R"(","keys":null,"outcome":"error","product":"chat","tool":"computerType"})"
                "\n"
                R"({"app":"A, B","at":1700000000123,"conversationId":"c2","element":null,"error":")" +
                refused +
                R"(","keys":null,"outcome":"error","product":"code","tool":"computerRequestAccess"})"
                "\n"
                R"({"app":null,"at":1700000000123,"conversationId":"c3","element":null,"error":")" +
                refused +
                R"(","keys":"cmd+a","outcome":"error","product":"code","tool":"computerWave"})"
                "\n");
  // Only the owner may read the log or enter its directory.
  EXPECT_EQ(mode_of(activity()), 0600u);
  EXPECT_EQ(mode_of(activity().parent_path()), 0700u);
  // Newest first; a limit takes the newest.
  auto listed = cu_activity(rig.app, 2);
  // This must be an ASSERT, since the next lines index into the result and must not run on a
  // shorter one.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["tool"], "computerWave");
  EXPECT_EQ(listed[1]["tool"], "computerRequestAccess");
  // A limit of zero is a real limit and gives nothing, whereas no limit at all gives every entry.
  EXPECT_EQ(cu_activity(rig.app, 0).size(), 0u);
  EXPECT_EQ(cu_activity(rig.app, std::nullopt).size(), 3u);
}

// Two confirmed access requests are made, the first for a running app and the second for a name no
// running app has. Entries come back newest first, so index 1 is the success and index 0 the
// failure.
TEST_F(Logs, ASuccessIsRecordedWithoutError) {
  rig.switch_on();
  rig.desktop->apps = {{"org.example.Fixture", "CU Fixture", 41}};
  (void)cu_run(rig.app, *rig.state, "c1", "chat", "computerRequestAccess", json::parse(R"({"apps":["CU Fixture"]})"),
               true);
  (void)cu_run(rig.app, *rig.state, "c1", "chat", "computerRequestAccess", json::parse(R"({"apps":["x"]})"), true);
  auto listed = cu_activity(rig.app, std::nullopt);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1]["outcome"], "success");
  EXPECT_EQ(listed[1]["error"], nullptr);
  EXPECT_EQ(listed[1]["app"], "CU Fixture");
  EXPECT_EQ(listed[0]["outcome"], "error");
  EXPECT_EQ(listed[0]["error"], "Keine der genannten Apps läuft oder darf freigegeben werden. Prüfe computerListApps.");
}

TEST_F(Logs, ActivityRotatesAboveTwoMebibytesAndBrokenLinesCount) {
  std::filesystem::create_directories(activity().parent_path());
  // One byte is left for the newline: 2,097,151 + 1 = 2,097,152 = 2 * 1024 * 1024.
  const std::string filler(2'097'152 - 1, 'x');
  // The temporary stream closes at the end of this statement, so the full size is on disk before
  // the next call looks at it.
  std::ofstream(activity(), std::ios::binary) << filler << "\n";  // exactly 2,097,152 bytes: stays
  // The size is checked before writing and has to exceed the limit. The file is exactly at it, so
  // this entry is still appended and nothing is moved.
  log_activity(rig.app, "c1", "p", "computerKey", ToolInput{}, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(activity().string() + ".1"));
  log_activity(rig.app, "c1", "p", "computerKey", ToolInput{}, std::nullopt);  // now above it
  EXPECT_TRUE(std::filesystem::exists(activity().string() + ".1"));
  // The rotated file also holds a valid entry, from the first call. A count of 1 shows that the
  // listing reads the current file only.
  EXPECT_EQ(cu_activity(rig.app, std::nullopt).size(), 1u);
  // Two entries around a broken line: limit 3 answers the two.
  std::ofstream(activity(), std::ios::app) << "{broken\n";
  log_activity(rig.app, "c9", "p", "computerKey", ToolInput{}, std::nullopt);
  // The file now has three lines: an entry, the broken one and another entry. The broken line is
  // skipped instead of failing the whole listing.
  auto listed = cu_activity(rig.app, 3);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["conversationId"], "c9");
  // Clearing removes the rotated file along with the current one, and listing a log that does not
  // exist gives an empty result, not an error.
  cu_clear_activity(rig.app);
  EXPECT_FALSE(std::filesystem::exists(activity()));
  EXPECT_FALSE(std::filesystem::exists(activity().string() + ".1"));
  EXPECT_EQ(cu_activity(rig.app, std::nullopt).size(), 0u);
}

TEST_F(Logs, DiagnosticLinesArePrivateAndRotate) {
  cu_log(rig.app, "indicator: hidden");
  const auto log = rig.paths().log_dir / "computer-use.log";
  EXPECT_EQ(*base::read_file(log), "1700000000123 indicator: hidden\n");
  EXPECT_EQ(mode_of(log), 0600u);
  EXPECT_EQ(mode_of(rig.paths().log_dir), 0700u);
  // One byte above the limit is enough for the next call to rotate.
  std::ofstream(log, std::ios::binary | std::ios::trunc) << std::string(2'097'153, 'y');
  // A newline inside the message is written as it is, so one message can span several lines of
  // which only the first has a timestamp.
  cu_log(rig.app, "a\nb");
  EXPECT_EQ(*base::read_file(log), "1700000000123 a\nb\n");
  // The moved file kept its exact size, so rotation happens before the new line is written.
  EXPECT_EQ(std::filesystem::file_size(log.string() + ".1"), 2'097'153u);
}

TEST_F(Logs, TheDenyListLoadsTheOldFormAndIsReplacedWholeOnChange) {
  const auto file = rig.paths().data_dir / framework::app_data::kComputerUseDenied;
  std::filesystem::create_directories(file.parent_path());
  // The old form is a plain array of identifiers. These three shrink to one entry: the spaces are
  // trimmed, the repeated identifier is merged, and com.1password.mac goes because a built-in
  // prefix already covers it.
  std::ofstream(file) << R"([" org.example.Old ","com.1password.mac","org.example.Old"])";
  const auto before = inode_of(file);
  // Identifier and name are both trimmed. This change also writes the old entries back in the
  // object form, with an empty name where none was known.
  ASSERT_TRUE(cu_add_user_denied(rig.app, *rig.state, "  com.example.app ", std::string("  Example ")));
  EXPECT_EQ(*base::read_file(file),
            R"([{"bundleId":"com.example.app","name":"Example"},{"bundleId":"org.example.Old","name":""}])");
  EXPECT_NE(inode_of(file), before);  // a new file took the old one's place
  EXPECT_EQ(mode_of(file), 0600u);
  // A built-in prefix, a blank or an over-long identifier is left out without an error.
  ASSERT_TRUE(cu_add_user_denied(rig.app, *rig.state, "com.1password.macos", std::nullopt));
  ASSERT_TRUE(cu_add_user_denied(rig.app, *rig.state, "  ", std::nullopt));
  ASSERT_TRUE(cu_add_user_denied(rig.app, *rig.state, std::string(201, 'a'), std::nullopt));
  // Adding an identifier again with an empty name must not wipe the name already stored.
  ASSERT_TRUE(cu_add_user_denied(rig.app, *rig.state, "com.example.app", std::string("")));
  EXPECT_EQ(*base::read_file(file),
            R"([{"bundleId":"com.example.app","name":"Example"},{"bundleId":"org.example.Old","name":""}])");
  // The first two entries share an identifier and must collapse into one row. The third belongs to
  // the user's list and supplies the name that its stored entry lacks.
  rig.desktop->apps = {{"org.keepassxc.KeePassXC", "KeePassXC", 1},
                       {"org.keepassxc.KeePassXC", "KeePassXC", 2},
                       {"org.example.Old", "Old App", 3}};
  auto rows = cu_deny_list(rig.app, *rig.state);
  ASSERT_TRUE(rows);
  // Row order is part of the result: the five categories, then running apps blocked by the
  // built-in rules, then the user's entries. The app that is not running keeps the name from the
  // file.
  EXPECT_EQ(
      rows->dump(),
      R"([{"kind":"category","key":"self","name":"","running":false},{"kind":"category","key":"credentials","name":"","running":false},{"kind":"category","key":"system","name":"","running":false},{"kind":"category","key":"remote","name":"","running":false},{"kind":"category","key":"finance","name":"","running":false},{"kind":"running","key":"org.keepassxc.KeePassXC","name":"KeePassXC","running":true},{"kind":"user","key":"com.example.app","name":"Example","running":false},{"kind":"user","key":"org.example.Old","name":"Old App","running":true}])");
  ASSERT_TRUE(cu_remove_user_denied(rig.app, *rig.state, " org.example.Old "));
  EXPECT_EQ(*base::read_file(file), R"([{"bundleId":"com.example.app","name":"Example"}])");
}

TEST_F(Logs, AddingToTheDenyListWithdrawsItsGrants) {
  rig.switch_on();
  rig.desktop->apps = {{"org.example.Fixture", "CU Fixture", 41}};
  ASSERT_TRUE(cu_grant(rig.app, *rig.state, "c1", {"CU Fixture"}));
  ASSERT_TRUE(cu_grant(rig.app, *rig.state, "c2", {"CU Fixture"}));
  // One addition takes the grant away in both conversations, not just in one.
  ASSERT_TRUE(cu_add_user_denied(rig.app, *rig.state, "org.example.Fixture", std::nullopt));
  {
    // The braces release the lock before the next call is given the same state.
    auto lock = rig.state->lock();
    // at() throws on a missing key, so the conversation's record has to remain and only its grants
    // go.
    EXPECT_TRUE((*lock)->grants.at("c1").empty());
    EXPECT_TRUE((*lock)->grants.at("c2").empty());
  }
  ASSERT_TRUE(cu_remove_user_denied(rig.app, *rig.state, "org.example.Fixture"));
  // Taking the app off the list does not bring the old grant back; it has to be granted anew.
  EXPECT_TRUE((*rig.state->lock())->grants.at("c1").empty());
}

TEST_F(Logs, AnUnreadableDenyListIsEmptyAndObjectsWithARepeatedKeyAreRefused) {
  const auto file = rig.paths().data_dir / framework::app_data::kComputerUseDenied;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << R"([{"bundleId":"a.b","bundleId":"c.d"}])";
  auto rows = cu_deny_list(rig.app, *rig.state);
  // The repeated key spoils the whole file, so only the five category rows are left.
  EXPECT_EQ(rows->size(), 5u);
  // A second rig brings its own directories and state, so nothing from the spoiled list carries
  // over.
  Rig other;
  std::filesystem::create_directories(other.paths().data_dir);
  std::ofstream(other.paths().data_dir / framework::app_data::kComputerUseDenied)
      << R"([{"bundleId":"a.b","name":"AB","more":1},["c.d"]])";
  auto rows2 = cu_deny_list(other.app, *other.state);
  // Five categories plus two user entries make seven, which puts the user's rows at 5 and 6. The
  // unknown key "more" is ignored, an entry may also be a positional array, and a row without any
  // known name shows its identifier instead.
  ASSERT_EQ(rows2->size(), 7u);
  EXPECT_EQ((*rows2)[5]["name"], "AB");
  EXPECT_EQ((*rows2)[6]["name"], "c.d");
}

}  // namespace
