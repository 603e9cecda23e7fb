// The four read-ledger commands through their adapters, with the ledger managed by an
// application handle as at start-up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/temp_home.h"
#include "file_history/read_ledger.h"
#include "framework/runtime.h"
#include "ipc/file_history.h"
#include "support/command_call.h"
#include "support/fake_backend.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using file_history::ReadLedger;

// Drives the read-ledger commands through an application handle and compares their answers as
// text. The fixture and the application share one ledger: read_then_change records a read in it
// directly and then alters the file, and the commands must see that record and report the
// difference. SetUp has to hand the ledger to the application before the first call. The tests go
// from an unknown key and refused arguments to the full report, and end with what remains after
// snapshots are cleared and the key is forgotten.
class ReadLedgerCommands : public ::testing::Test {
 protected:
  void SetUp() override { app_.states().manage(ledger_, "ReadLedger"); }

  std::string check_changes(const std::string& args) {
    return test_support::call(app_, &ipc::read_ledger_check_changes, "read_ledger_check_changes", args);
  }
  std::string mark_partial(const std::string& args) {
    return test_support::call(app_, &ipc::read_ledger_mark_partial, "read_ledger_mark_partial", args);
  }
  std::string forget(const std::string& args) {
    return test_support::call(app_, &ipc::read_ledger_forget, "read_ledger_forget", args);
  }
  std::string clear_snapshots(const std::string& args) {
    return test_support::call(app_, &ipc::read_ledger_clear_snapshots, "read_ledger_clear_snapshots", args);
  }

  // A fully read file, then changed on disk with a new time.
  fs::path read_then_change(const std::string& name, std::string_view before, std::string_view after) {
    const fs::path p = root_ / name;
    test_support::write_file(p, before);
    // Taken between the two writes, so the ledger gets the time of the old content and the later
    // check has something to differ from.
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    file_history::ReadInfo info;
    info.modified_ms = file_history::FileMeta::from_stat(st).modified_ms;
    info.size = before.size();
    info.lines = file_history::LineRange{1, 1};
    info.total_lines = 1;
    info.bytes = before;
    ledger_->record_read("k", p, info);
    test_support::write_file(p, after);
    // Sets the time 100 seconds ahead instead of trusting the clock: two quick writes can carry
    // the same time, and the size may match too, as with "old" and "new".
    const timespec later[2] = {{st.st_mtim.tv_sec + 100, 0}, {st.st_mtim.tv_sec + 100, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), later, 0), 0);
    return p;
  }

  test_support::FakeBackend backend_{{"main"}};
  // Built after backend_, whose address it takes.
  framework::App app_{framework::AppPaths{}, &backend_};
  // Shared with the application, so the tests can record reads and look at the state without a
  // command in between.
  std::shared_ptr<ReadLedger> ledger_ = std::make_shared<ReadLedger>();
  base::TempDir dir_;
  fs::path root_ = fs::canonical(dir_.path());
};

// None of the four commands treats an unknown key as an error: the report is an empty list, the
// count is 0, and the other two answer null.
TEST_F(ReadLedgerCommands, AnAbsentKeyAnswersEmpty) {
  EXPECT_EQ(check_changes(R"({"key":"none","paths":[]})"), "ok []");
  EXPECT_EQ(mark_partial(R"({"key":"none","paths":["/x"]})"), "ok 0");
  EXPECT_EQ(forget(R"({"key":"none"})"), "ok null");
  EXPECT_EQ(clear_snapshots(R"({"key":"none"})"), "ok null");
}

TEST_F(ReadLedgerCommands, ArgumentsAreRequiredAndTyped) {
  struct Case {
    std::string answer, expected;
  };
  // The calls run while this array is built, so all answers exist before the first comparison. A
  // missing key and a null one get different texts: the former is named as required, the latter is
  // a wrong type.
  const Case cases[] = {
      {check_changes(R"({"key":"k"})"),
       R"(err "invalid args `paths` for command `read_ledger_check_changes`: command read_ledger_check_changes )"
       R"(missing required key paths")"},
      {mark_partial(R"({"key":5,"paths":[]})"),
       R"(err "invalid args `key` for command `read_ledger_mark_partial`: invalid type: integer `5`, expected a )"
       R"(string")"},
      {mark_partial(R"({"key":"k","paths":[1]})"),
       R"(err "invalid args `paths` for command `read_ledger_mark_partial`: invalid type: integer `1`, expected a )"
       R"(string")"},
      {forget(R"({})"),
       R"(err "invalid args `key` for command `read_ledger_forget`: command read_ledger_forget missing required key )"
       R"(key")"},
      {clear_snapshots(R"({"key":null})"),
       R"(err "invalid args `key` for command `read_ledger_clear_snapshots`: invalid type: null, expected a string")"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.answer, c.expected);
}

TEST_F(ReadLedgerCommands, TheReportAnswersItsFourKeysInOrder) {
  const auto p = read_then_change("a.txt", "old\n", "new\n");
  const auto gone = read_then_change("b.txt", "b\n", "b2\n");
  // The file was changed and then removed. The removal decides the kind, and there is no diff for
  // it.
  fs::remove(gone);
  // The empty list does not narrow the report to nothing: both files recorded under the key are
  // answered.
  const auto answer = check_changes(R"({"key":"k","paths":[]})");
  // The ordered type keeps the keys as written here. The plain json type sorts them, which would
  // put "diff" first and break the comparison as text.
  const auto expected = nlohmann::ordered_json::array(
      {{{"path", p.string()},
        {"kind", "modified"},
        {"diff", "@@ -1,1 +1,1 @@\n-     1\u2192old\n+     1\u2192new"},
        {"truncated", false}},
       {{"path", gone.string()}, {"kind", "deleted"}, {"diff", nullptr}, {"truncated", false}}});
  EXPECT_EQ(answer, "ok " + expected.dump());
  // The first report used the changes up. The same question asked again answers nothing, although
  // the files are still as they were.
  EXPECT_EQ(check_changes(R"({"key":"k","paths":[]})"), "ok []");
}

TEST_F(ReadLedgerCommands, ClearSnapshotsDropsTheDiffAndForgetEndsTheKey) {
  const auto p = read_then_change("a.txt", "old\n", "new\n");
  EXPECT_EQ(clear_snapshots(R"({"key":"k"})"), "ok null");
  const auto answer = nlohmann::json::parse(check_changes(R"({"key":"k","paths":[]})").substr(3));
  // The entry itself survives the clearing: the change is still reported, but without the old
  // content there is no diff to show.
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_TRUE(answer[0]["diff"].is_null());

  const auto q = read_then_change("q.txt", "q\n", "q\n");
  // Dumped as JSON so that the paths are quoted and escaped before they are spliced into the
  // arguments. The same file is given twice and the third path was never created or recorded; the
  // count below is 2, not 3.
  const std::string paths = nlohmann::json::array({q.string(), q.string(), (root_ / "none").string()}).dump();
  EXPECT_EQ(mark_partial(R"({"key":"k","paths":)" + paths + "}"), "ok 2");
  EXPECT_EQ(forget(R"({"key":"k"})"), "ok null");
  auto gate =
      file_history::LedgerScope{"k", *ledger_}.check(p, file_history::FileMeta{4, 1}, file_history::AcceptSeen::No);
  // Stops the test here, since error() may be read only when the check was refused.
  ASSERT_FALSE(gate);
  EXPECT_EQ(gate.error(),
            "ZORV_FS_ERROR:notRead:File has not been read yet. Read it with readFile before changing it.");
  // Shows that the key itself is gone rather than left behind empty, and that the check just made
  // did not bring it back.
  EXPECT_TRUE(ledger_->with_state([](file_history::LedgerState& s) { return s.keys.empty(); }));
}

}  // namespace
