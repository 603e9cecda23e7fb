// The branch's pull request: the CI roll-up, what a finished `gh pr view` run turns into, the run
// itself against a recording gh in a granted folder.
#include "github/pr_status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "git/call_helpers.h"
#include "support/github/recorded_gh.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using github_test::finished;
using nlohmann::json;

// "null", the record's JSON, or "error CODE: MESSAGE".
std::string shown(const github::PrStatus& status) {
  // Two layers are unpacked in order: the outer result holds either an error or an optional, and
  // the optional is empty when the branch has no pull request. The error has to be ruled out
  // before the optional may be read.
  if (!status) return "error " + status.error().code + ": " + status.error().message;
  return *status ? github::pull_request_json(**status) : "null";
}

// The order of precedence is failure, pending, success, none, wherever the entries stand in the
// array. A running check beside a failed one therefore already gives "failure".
TEST(CiRollupTest, TheWorstVerdictWins) {
  struct Case {
    const char* rollup;
    std::string_view ci;
  };
  // An unfinished status outranks a conclusion, so QUEUED with SUCCESS is pending. Empty status
  // and conclusion strings fall through to state, which is how the ERROR row becomes a failure. A
  // STALE conclusion gives no verdict, while SKIPPED and NEUTRAL count as success.
  const Case cases[] = {
      {R"([{"status":"IN_PROGRESS"},{"status":"COMPLETED","conclusion":"FAILURE"}])", "failure"},
      {R"([{"status":"COMPLETED","conclusion":"SUCCESS"},{"state":"PENDING"}])", "pending"},
      {R"([{"status":"COMPLETED","conclusion":"SKIPPED"},{"status":"COMPLETED","conclusion":"NEUTRAL"}])", "success"},
      {R"([{"status":"COMPLETED","conclusion":"STALE"},{"conclusion":"STALE"}])", "none"},
      {R"([])", "none"},
      {R"({"status":"COMPLETED","conclusion":"FAILURE"})", "none"},  // not an array
      {R"("FAILURE")", "none"},
      {R"([{"status":"completed","conclusion":"failure"}])", "failure"},  // lower case accepted
      {R"([{"status":"QUEUED","conclusion":"SUCCESS"}])", "pending"},
      {R"([{"state":"SUCCESS"}])", "success"},
      {R"([{"status":"","conclusion":"","state":"ERROR"}])", "failure"},
      {R"([{}])", "none"},
      {R"([7, {"state":"SUCCESS"}])", "success"},  // an element that is no object counts as none
      {R"([{"state":"SUCCESS"},{"state":"PENDING"},{"state":"FAILURE"}])", "failure"},
  };
  for (const auto& c : cases) EXPECT_EQ(github::ci_rollup(json::parse(c.rollup)), c.ci) << c.rollup;
}

// A branch without a pull request is an ordinary answer although gh exits with 1, so it must
// become null and not an error. The sign is found regardless of case, in singular or plural, and
// with colour sequences around it; a folder without remotes is treated the same way.
TEST(PrStatusRunTest, ErrorOutputWithANoPullRequestSignAnswersNull) {
  const char* errors[] = {
      "no pull requests found for branch \"main\"\n",
      "\x1b[31mNo Pull Requests Found\x1b[0m for branch \"x\"\n",
      "error: NO PULL REQUEST FOUND\n",
      "no git remotes found\n",
  };
  for (const char* err : errors) EXPECT_EQ(shown(github::pr_status_from_run(finished(1, "", err))), "null") << err;
}

TEST(PrStatusRunTest, OtherFailuresSayWhatGhSaidOrWhyTheAnswerIsUnusable) {
  struct Case {
    git::GitRun run;
    std::string shown;
  };
  // The output breaks off inside the title, so the number is already there to read. The run must
  // still be refused as unreadable instead of yielding a record with half its fields.
  git::GitRun cut = finished(
      0, std::string(R"({"number":1,"title":")") + std::string(100, 'x') + "\n" + std::string(git::kCutMarker));
  cut.truncated = true;
  // The message takes the first line of the error output that is not blank, without its colour
  // codes: from a blank line, a line of spaces, the coloured text and "more", just the coloured
  // text remains. Empty error output gets a fixed sentence. The rows with exit code 0 are valid
  // JSON without a usable number, which is reported apart from output that cannot be parsed.
  const Case cases[] = {
      {finished(1, "", "\n  \n\x1b[1mcould not determine current branch\x1b[0m\nmore\n"),
       "error ghFailed: gh-Fehler: could not determine current branch"},
      {finished(1, "", ""), "error ghFailed: gh-Fehler: Der gh-Befehl ist fehlgeschlagen."},
      {finished(std::nullopt, R"({"number":1})", "killed\n"), "error ghFailed: gh-Fehler: killed"},
      {finished(0, R"({"number":-1})"), "error ghFailed: gh-Antwort ohne Nummer."},
      {finished(0, R"({"number":1.5})"), "error ghFailed: gh-Antwort ohne Nummer."},
      {finished(0, R"({"number":"12"})"), "error ghFailed: gh-Antwort ohne Nummer."},
      {finished(0, R"({"title":"t"})"), "error ghFailed: gh-Antwort ohne Nummer."},
      {finished(0, R"([{"number":1}])"), "error ghFailed: gh-Antwort ohne Nummer."},
      {finished(0, "12"), "error ghFailed: gh-Antwort ohne Nummer."},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(github::pr_status_from_run(c.run)), c.shown) << c.run.stderr_text;

  for (const auto& run : {finished(0, "not json"), finished(0, ""), cut}) {
    const auto status = github::pr_status_from_run(run);
    // The error may only be read once the result is known to hold one, so this check has to end
    // the test on a success.
    ASSERT_FALSE(status) << shown(status);
    EXPECT_EQ(status.error().code, "ghFailed");
    // Only the prefix is fixed here, because the rest is detail about the unreadable answer. The
    // size check below makes sure that some detail does follow.
    EXPECT_TRUE(status.error().message.starts_with("gh-Antwort unlesbar: ")) << status.error().message;
    EXPECT_GT(status.error().message.size(), std::string_view("gh-Antwort unlesbar: ").size());
  }
}

TEST(PrStatusRunTest, TheRecordIsFilledFieldByFieldInItsKeyOrder) {
  struct Case {
    const char* out;
    const char* record;
  };
  // The state is lower-cased, and the draft flag replaces it only for an open pull request: OPEN
  // with isDraft gives "draft", MERGED with isDraft stays "merged", and a missing state counts as
  // open. Line counts are clamped, 5000000000 to 4294967295 and -3 to 0, whereas the number keeps
  // the full unsigned 64-bit range. An empty or mistyped baseRefName becomes null, but a missing
  // title or url becomes an empty string.
  const Case cases[] = {
      {R"({"number":42,"title":"Fix","url":"https://github.com/o/r/pull/42","state":"OPEN","isDraft":false,
           "additions":10,"deletions":2,"baseRefName":"main","statusCheckRollup":[{"state":"SUCCESS"}]})",
       R"({"number":42,"title":"Fix","url":"https://github.com/o/r/pull/42","state":"open","ci":"success",)"
       R"("additions":10,"deletions":2,"baseRefName":"main"})"},
      {R"({"number":1,"state":"OPEN","isDraft":true})",
       R"({"number":1,"title":"","url":"","state":"draft","ci":"none","additions":0,"deletions":0,"baseRefName":null})"},
      {R"({"number":1,"state":"MERGED","isDraft":true,"additions":5000000000,"deletions":-3,"baseRefName":""})",
       R"({"number":1,"title":"","url":"","state":"merged","ci":"none","additions":4294967295,"deletions":0,)"
       R"("baseRefName":null})"},
      {R"({"number":18446744073709551615,"title":7,"url":null,"additions":"12","deletions":1.5,"baseRefName":3,
           "statusCheckRollup":"x"})",
       R"({"number":18446744073709551615,"title":"","url":"","state":"open","ci":"none","additions":0,)"
       R"("deletions":0,"baseRefName":null})"},
      {"\x1b[32m  {\"number\":3,\"state\":\"Closed\",\"statusCheckRollup\":[]}\n\x1b[0m\n",
       R"({"number":3,"title":"","url":"","state":"closed","ci":"none","additions":0,"deletions":0,"baseRefName":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(github::pr_status_from_run(finished(0, c.out))), c.record) << c.out;
}

// The quotes inside the message must come out escaped, or the record would not be valid JSON.
TEST(PrStatusRunTest, TheErrorRecordKeepsItsKeyOrder) {
  EXPECT_EQ(github::gh_error_json({"ghFailed", "gh-Fehler: \"x\""}),
            R"({"code":"ghFailed","message":"gh-Fehler: \"x\""})");
}

// Gives each test a recording gh and a repo folder below its root that is registered for the code
// scope, so pr_status_inner can be called with a real path.
class PrStatusWithGh : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root is resolved before "repo" is appended because canonical needs an existing path and
    // the folder is created on the next line. Resolving it first keeps symbolic links in the
    // temporary path from making the registered folder differ from its real location.
    repo_ = fs::canonical(gh_.root()) / "repo";
    fs::create_directories(repo_);
    state_->insert_root(workspace_core::Scope::Code, repo_);
  }

  // Declared first, so it is built before the members that depend on its root and destroyed after
  // them.
  github_test::RecordedGh gh_;
  fs::path repo_;
  std::shared_ptr<workspace_access::ZorivuState> state_ = std::make_shared<workspace_access::ZorivuState>();
};

TEST_F(PrStatusWithGh, AnAnswerCutAtTheCapIsUnreadable) {
  // The answer is complete, valid JSON with a number, so nothing but the cut at the output cap can
  // make it unreadable.
  gh_.answer(R"({"number":1,"title":")" + std::string(300'000, 'a') + R"("})");
  const auto status = github::pr_status_inner(*state_, repo_.string());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().code, "ghFailed");
  EXPECT_TRUE(status.error().message.starts_with("gh-Antwort unlesbar: ")) << status.error().message;
}

// A gh that never ran has no error output to quote, so the message is the runner's own sentence
// without the "gh-Fehler: " prefix that failed runs carry.
TEST_F(PrStatusWithGh, AGhThatCannotStartFailsWithTheRunnersText) {
  gh_.break_interpreter();
  const auto status = github::pr_status_inner(*state_, repo_.string());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().code, "ghFailed");
  EXPECT_EQ(status.error().message, "gh ist nicht installiert oder nicht im PATH gefunden.");
}

}  // namespace
