// The pull-request status command against a recording gh in a granted folder: its answers, its
// error records, and a body that fails on the pool.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "framework/runtime.h"
#include "git/call_helpers.h"
#include "commands/github/internal/pr_status_answer.h"
#include "support/github/recorded_gh.h"
#include "ipc/github.h"
#include "support/answer_recorder.h"
#include "support/command_call.h"
#include "support/fake_backend.h"
#include "support/files.h"
#include "workspace_access/access_state.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Checks the pull-request status command with a recording gh and one granted folder, and checks
// the answering step on its own with a body that throws. SetUp grants the repo folder but not its
// parent, which lets a test use the parent as a folder outside the grant. A call goes through the
// lookup of gh, then the folder check, then the run, and the tests stop it at each of these
// points. Failures from these steps are records with a code and a message, while a malformed
// argument gets a plain text.
class PrStatusCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = fs::canonical(gh_.root()) / "repo";
    fs::create_directories(repo_);
    state_->insert_root(workspace_core::Scope::Code, repo_);
    app_.states().manage(state_, "ZorivuState");
  }

  std::string call(const std::string& cwd) {
    return test_support::call(app_, &ipc::code_gh_pr_status, "code_gh_pr_status", json{{"cwd", cwd}}.dump());
  }

  github_test::RecordedGh gh_;
  fs::path repo_;
  std::shared_ptr<workspace_access::ZorivuState> state_ = std::make_shared<workspace_access::ZorivuState>();
  test_support::FakeBackend backend_;
  framework::App app_{framework::AppPaths{}, &backend_};
};

TEST(PrStatusAnswerTest, ABodyThatFailsOnThePoolRejectsWithTheRecordToo) {
  // Shared, because the resolver inside the invocation holds the recorder too and the answer comes
  // from the runtime while the test waits.
  auto recorder = std::make_shared<test_support::AnswerRecorder>();
  framework::IpcInvocation inv;
  inv.resolver = framework::IpcResolver(recorder);
  // The return type has to be spelled out: a lambda that does nothing but throw would be deduced
  // as void.
  std::function<github::PrStatus()> body = []() -> github::PrStatus { throw std::runtime_error("boom"); };
  framework::runtime().spawn(ipc::internal::answer_pr_status(std::move(inv), std::move(body)));
  const auto answer = recorder->wait();
  // Guards the dereference below in case no answer arrived.
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text(),
            R"(err {"code":"ghFailed","message":"Der Vorgang konnte nicht ausgeführt werden: task panicked: boom"})");
}

TEST_F(PrStatusCommand, AsksForTheCheckedOutBranchsPullRequestInTheFolder) {
  gh_.answer(R"({"number":7,"title":"T","url":"u","state":"OPEN","isDraft":false,"additions":1,"deletions":2,)"
             R"("baseRefName":"dev","statusCheckRollup":[{"status":"IN_PROGRESS"}]})");
  // The reply is reshaped: the state is in lower case, the one check still IN_PROGRESS becomes a
  // ci of pending, and isDraft and the list of checks are not passed on.
  EXPECT_EQ(call(repo_.string()),
            R"(ok {"number":7,"title":"T","url":"u","state":"open","ci":"pending","additions":1,"deletions":2,)"
            R"("baseRefName":"dev"})");
  ASSERT_EQ(gh_.runs(), 1);
  EXPECT_EQ(gh_.argv(0), (std::vector<std::string>{"pr", "view", "--json",
                                                   "number,title,url,state,isDraft,additions,deletions,baseRefName,"
                                                   "statusCheckRollup"}));
  EXPECT_EQ(gh_.cwd(0), repo_);
}

TEST_F(PrStatusCommand, ABranchWithoutPullRequestAnswersNull) {
  // gh exits with 1 here as it does for real errors, so it is this message that makes the answer
  // null instead of a rejection.
  gh_.answer("", "no pull requests found for branch \"topic\"\n", 1);
  EXPECT_EQ(call(repo_.string()), "ok null");
}

TEST_F(PrStatusCommand, FailuresRejectWithTheRecord) {
  // The message in the record starts at the first line with text; the two empty lines before it
  // are dropped.
  gh_.answer("", "\n\nfatal: not a git repository\n", 1);
  EXPECT_EQ(call(repo_.string()), R"(err {"code":"ghFailed","message":"gh-Fehler: fatal: not a git repository"})");

  // The file lies inside the granted folder, so it passes the grant and is refused for not being a
  // folder.
  test_support::write_file(repo_ / "file.txt", "x");
  EXPECT_EQ(call((repo_ / "file.txt").string()),
            R"(err {"code":"ghFailed","message":"Das Arbeitsverzeichnis ist kein Ordner."})");

  // The folder refusal is passed on unchanged.
  const auto outside = fs::canonical(gh_.root());
  // The expected text is taken from the folder check itself, so this test holds whatever the
  // wording is and shows that the command adds nothing to it.
  const auto refused = git::scoped_dir(*state_, outside.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(call(outside.string()), "err " + github::gh_error_json({"ghFailed", refused.error()}));
  EXPECT_EQ(gh_.runs(), 1);  // refused folders run nothing
}

TEST_F(PrStatusCommand, AMissingGhIsToldBeforeTheFolderIsLookedAt) {
  gh_.remove();
  const std::string unavailable =
      R"(err {"code":"ghUnavailable","message":"Die GitHub-CLI (gh) ist nicht installiert oder nicht im PATH gefunden."})";
  EXPECT_EQ(call(repo_.string()), unavailable);
  // This path would be refused if it were looked at. Getting the same answer as for the granted
  // folder shows that gh is looked up first.
  EXPECT_EQ(call("relative/not/granted"), unavailable);
}

TEST_F(PrStatusCommand, AMalformedArgumentIsTheFrameworksText) {
  const auto answer = test_support::call(app_, &ipc::code_gh_pr_status, "code_gh_pr_status", R"({"cwd":5})");
  EXPECT_TRUE(answer.starts_with("err \"invalid args `cwd` for command `code_gh_pr_status`")) << answer;
  EXPECT_EQ(gh_.runs(), 0);
}
}  // namespace
