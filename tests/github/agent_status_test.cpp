/*
 * Checks the path from a shared project folder to a pull request status record. The folder tests
 * build real directories in a temporary home and register them in an access state, the table tests
 * feed text straight to the classifying and converting functions, and the run tests let a fake gh
 * answer a whole status read. In those runs the answers have to be registered before the read
 * starts; afterwards the test compares the recorded command lines, their order and the resulting
 * JSON.
 */
#include "github/agent_status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/github/agent_fake_gh.h"
#include "base/temp_home.h"
#include "framework/app.h"
#include "git/call_helpers.h"
#include "workspace_access/access_state.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Sent to gh as a single argument and compared as one string, so the order of the names and the
// missing spaces count. A field added to the real request has to be added here at the same place.
constexpr std::string_view kViewFields =
    "number,title,url,state,isDraft,mergeable,mergeStateStatus,reviewDecision,baseRefName,headRefName,author,"
    "statusCheckRollup";

// googletest builds a new fixture for each test, so a test starts without shared roots and sees
// only what it passed to share().
class FolderChoiceTest : public ::testing::Test {
 protected:
  fs::path root(const std::string& name) {
    // Resolves links in the temporary home first. Where the system's temporary directory is itself
    // reached through a link, a resolved result would otherwise differ from the path expected
    // here.
    const fs::path p = fs::canonical(home_.root()) / name;
    fs::create_directories(p);
    return p;
  }
  void share(const fs::path& p) { state_.insert_root(workspace_core::Scope::Code, p); }
  // Takes the folders from the state's own snapshot, so the expected text follows the order the
  // state keeps and not the order of the share() calls. Two roots /h/a and /h/b give "(/h/a,
  // /h/b)" in whichever order the snapshot has them.
  std::string several_message() {
    std::string listed;
    for (const auto& r : state_.scoped(workspace_core::Scope::Code).snapshot())
      listed += (listed.empty() ? "" : ", ") + r.string();
    return "Several shared folders could hold the branch (" + listed + "). Pass `folder` with the one you mean.";
  }

  // Declared before the state, so it is destroyed after it and the directories outlive the state
  // that refers to them.
  base::TempHome home_;
  workspace_access::ZorivuState state_;
};

TEST_F(FolderChoiceTest, NoRootAndNoFolderFails) {
  const auto chosen = github::agent_status_folder(state_, std::nullopt);
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error(), "No project folder is shared with Code, so there is no branch to look up.");
  // U+3000 is the ideographic space. A trim that knows ASCII blanks alone would leave it standing
  // and look it up as a folder name, giving a different error than the one for no folder.
  EXPECT_EQ(github::agent_status_folder(state_, std::string(" \t\u3000")).error(), chosen.error());
}

TEST_F(FolderChoiceTest, OneRootIsUsedWithoutATest) {
  // This directory has no .git entry and is chosen all the same: with one root there is nothing to
  // decide. A folder that is no repository is reported later, when gh's own error is turned into
  // the notARepository state.
  const auto only = root("plain");
  share(only);
  EXPECT_EQ(github::agent_status_folder(state_, std::nullopt), only);
  EXPECT_EQ(github::agent_status_folder(state_, std::string("  \n")), only);
}

TEST_F(FolderChoiceTest, AGivenFolderIsResolvedInsideTheScope) {
  const auto shared = root("shared");
  fs::create_directories(shared / "sub");
  share(shared);
  share(root("other"));
  // Two roots are shared, so without a folder this would be ambiguous. The given one settles it,
  // the blanks around it are trimmed, and the result is the subfolder itself, not the root that
  // contains it.
  EXPECT_EQ(github::agent_status_folder(state_, " " + (shared / "sub").string() + " "), shared / "sub");
  const auto outside = root("outside").string();
  const auto refused = github::agent_status_folder(state_, outside);
  ASSERT_FALSE(refused);
  // Compares with the error of the general scope check, so a refusal here reads the same as for
  // other git calls and the wording is not repeated in this test.
  EXPECT_EQ(refused.error(), git::scoped_dir(state_, outside).error());
}

TEST_F(FolderChoiceTest, TheOneRootHoldingGitWins) {
  const auto with_file = root("worktree");
  // In a linked worktree .git is a regular file that points elsewhere, so the search has to accept
  // a file as well as a directory.
  test_support::write_file(with_file / ".git", "gitdir: /elsewhere\n");
  const auto dangling = root("dangling");
  // The link's target does not exist. The entry is present in the directory but must not count,
  // which means the test for .git follows links.
  fs::create_symlink(home_.root() / "missing", dangling / ".git");
  share(with_file);
  share(dangling);
  share(root("bare"));
  // Of three roots one counts: the .git file does, the dangling link and the bare directory do
  // not.
  EXPECT_EQ(github::agent_status_folder(state_, std::nullopt), with_file);

  const auto linked = root("linked");
  fs::create_directories(home_.root() / "real-git");
  // A link to an existing directory does count. Now two roots hold git, and the choice that worked
  // a moment ago has to turn into an error.
  fs::create_directory_symlink(home_.root() / "real-git", linked / ".git");
  share(linked);
  const auto both = github::agent_status_folder(state_, std::nullopt);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), several_message());
  EXPECT_NE(both.error().find(linked.string()), std::string::npos);
  // The message names the shared folders in full, not just the two candidates: the one with the
  // dangling link is listed too.
  EXPECT_NE(both.error().find(dangling.string()), std::string::npos);
}

TEST_F(FolderChoiceTest, SeveralRootsWithoutGitListThemAll) {
  const auto a = root("a");
  const auto b = root("b");
  share(a);
  share(b);
  const auto chosen = github::agent_status_folder(state_, std::nullopt);
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error(), several_message());
  // The state decides which root comes first, so the order is read from the message before the
  // exact ending is built. That ending is spelled out here, independent of several_message(), to
  // hold the separator and brackets.
  const bool a_first = chosen.error().find(a.string()) < chosen.error().find(b.string());
  EXPECT_TRUE(chosen.error().ends_with(fmt::format("({}, {}). Pass `folder` with the one you mean.",
                                                   (a_first ? a : b).string(), (a_first ? b : a).string())));
}

TEST(WithoutPrTest, KeepsTheThreadsCompleteAndEverythingEmpty) {
  // Compared as raw text, which also fixes the key order. With no pull request there are no
  // threads left unread, so the list counts as complete, and the pullRequest and viewerLogin keys
  // are left out instead of being null.
  EXPECT_EQ(github::status_json(github::PrAgentStatus::without_pr("noPullRequest", "/work/p", "why")),
            R"({"state":"noPullRequest","folder":"/work/p","message":"why","checks":[],"checksOmitted":0,)"
            R"("reviewThreads":[],"openThreadCount":0,"reviewThreadsComplete":true,"conversation":[],"notes":[]})");
}

// The state is found in the text without regard to case and after colour codes are removed. A
// login hint wins over a missing pull request: the row with both gives notAuthenticated, since the
// user has to sign in before the other answer means much.
TEST(FailedViewTest, ErrorOutputDecidesTheState) {
  struct Case {
    std::string error_output;
    std::string state;
    std::string message;
  };
  // The branch name is what follows the lower-case word branch and a quote. Without a closing
  // quote the rest is taken, so the second row yields open-ended; with "Branch" in upper case, or
  // nothing between the quotes, the message falls back to "the checked-out branch". A name of 201
  // characters is cut to 200 plus an ellipsis. Text that matches no state becomes "failed" with
  // its first non-blank line, and with no such line the general German failure text is used.
  const Case cases[] = {
      {"no pull requests found for branch \"feature/x\"\n", "noPullRequest",
       "The branch \"feature/x\" has no pull request."},
      {"\x1b[1mNo Pull Request Found\x1b[0m on branch \"open-ended", "noPullRequest",
       "The branch \"open-ended\" has no pull request."},
      {"no pull requests found for branch \"\"", "noPullRequest", "The checked-out branch has no pull request."},
      {"no pull requests found for Branch \"x\"", "noPullRequest", "The checked-out branch has no pull request."},
      {"no pull requests found for branch \"" + std::string(201, 'b') + "\"", "noPullRequest",
       "The branch \"" + std::string(200, 'b') + "…\" has no pull request."},
      {"no pull requests found\nTo get started with GitHub CLI, please run:  gh auth login", "notAuthenticated",
       "gh is installed but not signed in to GitHub, or its token was rejected. The user can sign in with `gh auth "
       "login` in their own terminal. Do not run it yourself: it is interactive."},
      {"fatal: Not A Git Repository (or any of the parent directories): .git", "notARepository",
       "The folder is not a git repository, so there is no branch and no pull request."},
      {"no git remotes found", "noGitHubRemote",
       "The repository has no remote on a GitHub host gh knows, so there is no pull request to read."},
      {"none of the git remotes configured for this repository point to a known GitHub host.", "noGitHubRemote",
       "The repository has no remote on a GitHub host gh knows, so there is no pull request to read."},
      {"\n  \x1b[31mGraphQL: Something went wrong\x1b[0m  \r\nmore", "failed",
       "gh failed: GraphQL: Something went wrong"},
      {"", "failed", "gh failed: Der gh-Befehl ist fehlgeschlagen."},
  };
  for (const auto& c : cases) {
    const auto status = github::failed_view_status("/p", c.error_output);
    EXPECT_EQ(status.state, c.state) << c.error_output;
    EXPECT_EQ(status.message, c.message) << c.error_output;
    EXPECT_FALSE(status.pull_request);
    // Holds for failures as well: the flag turns false when threads of a known pull request could
    // not be read, not when there is no pull request to ask about.
    EXPECT_TRUE(status.review_threads_complete);
  }
}

TEST(AgentPullRequestTest, FieldsWithTheirDefaults) {
  struct Case {
    const char* view;
    const char* record;
  };
  // A missing, null or nameless author becomes "ghost". Values of the wrong type count as missing,
  // so "yes" is no draft and 7 is no URL. The state word and the draft flag are separate: an open
  // draft shows as "draft", while the merged one stays "merged" and still carries draft true. gh's
  // upper-case words are lowered, but branch names keep their case because git tells Main and main
  // apart.
  const Case cases[] = {
      {R"({"number":1})",
       R"({"number":1,"url":"","title":"","author":"ghost","state":"open","draft":false,"mergeable":"unknown"})"},
      {R"({"number":2,"author":{"login":""},"isDraft":true,"mergeable":"","reviewDecision":"","state":"OPEN"})",
       R"({"number":2,"url":"","title":"","author":"ghost","state":"draft","draft":true,"mergeable":"unknown"})"},
      {R"({"number":3,"url":"https://h/o/r/pull/3","title":"T","author":{"login":"ann"},"state":"MERGED","isDraft":true,
          "mergeable":"MERGEABLE","mergeStateStatus":"CLEAN","reviewDecision":"APPROVED","baseRefName":"Main",
          "headRefName":"Feat/X"})",
       R"({"number":3,"url":"https://h/o/r/pull/3","title":"T","author":"ann","state":"merged","draft":true,)"
       R"("mergeable":"mergeable","mergeState":"clean","reviewDecision":"approved","baseRefName":"Main",)"
       R"("headRefName":"Feat/X"})"},
      {R"({"number":4,"author":null,"state":"closed","isDraft":"yes","url":7})",
       R"({"number":4,"url":"","title":"","author":"ghost","state":"closed","draft":false,"mergeable":"unknown"})"},
  };
  for (const auto& c : cases) {
    const json view = json::parse(c.view);
    github::PrAgentStatus status;
    status.state = "ok";
    status.pull_request = github::agent_pull_request(view, view["number"].get<std::uint64_t>());
    const auto record = json::parse(github::status_json(status));
    // Plain nlohmann json sorts its keys when dumped, which would hide a wrong order. The ordered
    // variant keeps the order of the text, so this comparison checks it.
    EXPECT_EQ(nlohmann::ordered_json::parse(github::status_json(status))["pullRequest"].dump(), c.record) << c.view;
    EXPECT_FALSE(record.contains("message"));
  }
  // Titles are clipped at 300 characters, with the ellipsis added on top: 301 letters become 300
  // and the mark.
  const auto long_title = github::agent_pull_request({{"title", std::string(301, 't')}}, 5);
  EXPECT_EQ(long_title.title, std::string(300, 't') + "…");
}

// The number 42 has to match the one in pr_url(), and the run test expects it again in the thread
// query. mergeStateStatus and reviewDecision are left out, which the reader has to tolerate.
json view_answer(std::string_view url, json rollup) {
  return {{"number", 42},
          {"title", "Fix"},
          {"url", url},
          {"state", "OPEN"},
          {"isDraft", false},
          {"author", {{"login", "ann"}}},
          {"mergeable", "MERGEABLE"},
          {"baseRefName", "main"},
          {"headRefName", "fix"},
          {"statusCheckRollup", std::move(rollup)}};
}

// Shares one fake gh and one working folder per test. Answers are keyed by command, such as
// pr-view, run-view-7 for the log of job 7, and api-graphql for the threads.
class AgentStatusRunTest : public ::testing::Test {
 protected:
  static std::vector<std::string> view_args() { return {"pr", "view", "--json", std::string(kViewFields)}; }
  // Built from public_host() like the code under test, so both sides agree on which host counts as
  // the public one even if the environment changes it.
  std::string pr_url() const { return "https://" + github::public_host() + "/o/r/pull/42"; }
  std::string job(int id) const {
    return "https://" + github::public_host() + "/o/r/actions/runs/1/job/" + std::to_string(id);
  }

  github_test::FakeGh fake;
  base::TempDir folder;
};

TEST_F(AgentStatusRunTest, ReadsViewLogsAndThreadsInThatOrder) {
  json rollup = json::array();
  // 42 passing checks and the three below make 45. The record keeps 40 and reports 5 as omitted.
  // Failures are sorted first and pending ones next, so lint, ext and wait take places 0 to 2, ok0
  // is at 3 and ok36 at 39. Cutting before sorting would lose all three.
  for (int i = 0; i < 42; ++i) rollup.push_back({{"name", "ok" + std::to_string(i)}, {"conclusion", "SUCCESS"}});
  rollup.push_back({{"name", "lint"}, {"conclusion", "FAILURE"}, {"detailsUrl", job(7)}});
  rollup.push_back({{"name", "wait"}, {"status", "QUEUED"}});
  rollup.push_back({{"name", "ext"}, {"state", "ERROR"}, {"targetUrl", "https://ci.example.test/b/1"}});
  fake.answer("pr-view", "  " + view_answer(pr_url(), rollup).dump() + "\n");
  fake.answer("run-view-7", "lint\tstep\t2024-05-01T10:20:30.1234567Z error: unused\n");
  // Two threads are announced and two delivered, so the list is complete. One is resolved and
  // dropped, which leaves one open thread.
  fake.answer("api-graphql", R"({"data":{"viewer":{"login":"me"},"repository":{"pullRequest":{
    "reviewThreads":{"totalCount":2,"nodes":[{"isResolved":true},{"path":"a.cc","line":3,"comments":{"nodes":[]}}]},
    "reviews":{"nodes":[]},"comments":{"nodes":[{"databaseId":9,"body":"ping"}]}}}}})");

  const auto status = github::pr_agent_status_in(folder.path());
  ASSERT_EQ(status.state, "ok") << status.message.value_or("");
  // Has to be an ASSERT: the lines below index the third run, which would be out of bounds after a
  // shorter sequence.
  ASSERT_EQ(fake.runs().size(), 3u);
  EXPECT_EQ(fake.runs()[0], view_args());
  EXPECT_EQ(fake.runs()[1], (std::vector<std::string>{"run", "view", "--job", "7", "--log-failed", "-R", "o/r"}));
  EXPECT_EQ(fake.runs()[2][3], github::public_host());
  EXPECT_EQ(fake.runs()[2].back(), "number=42");

  const auto record = nlohmann::ordered_json::parse(github::status_json(status));
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "folder", "pullRequest", "checks", "checksOmitted",
                                            "reviewThreads", "openThreadCount", "reviewThreadsComplete", "conversation",
                                            "viewerLogin", "notes"}));
  EXPECT_EQ(record["folder"], folder.path().string());
  EXPECT_EQ(record["checks"].size(), 40u);
  EXPECT_EQ(record["checksOmitted"], 5);
  EXPECT_EQ(record["checks"][0]["name"], "lint");
  EXPECT_EQ(record["checks"][0]["logTail"], json::array({"error: unused"}));
  EXPECT_EQ(record["checks"][1]["name"], "ext");
  // The check failed, but its URL leads to an outside service and not to a workflow job, so there
  // is no log to read and no note about one either.
  EXPECT_FALSE(record["checks"][1].contains("logNote"));
  EXPECT_EQ(record["checks"][2]["name"], "wait");
  EXPECT_EQ(record["checks"][39]["name"], "ok36");
  EXPECT_EQ(record["reviewThreads"].size(), 1u);
  EXPECT_EQ(record["openThreadCount"], 1);
  EXPECT_EQ(record["reviewThreadsComplete"], true);
  EXPECT_EQ(record["conversation"][0]["kind"], "comment");
  EXPECT_EQ(record["viewerLogin"], "me");
  EXPECT_EQ(record["notes"], json::array());
}

TEST_F(AgentStatusRunTest, NoRepositoryInTheUrlSkipsTheThreads) {
  // The address in this answer yields no repository, and both later steps depend on it. The
  // check's own URL is a valid job address, yet its log is not fetched, because a job has to be
  // matched against the pull request's repository.
  fake.answer(
      "pr-view",
      view_answer("", json::array({{{"name", "x"}, {"conclusion", "FAILURE"}, {"detailsUrl", job(3)}}})).dump());
  const auto status = github::pr_agent_status_in(folder.path());
  EXPECT_EQ(status.state, "ok");
  EXPECT_EQ(fake.runs(), (std::vector<std::vector<std::string>>{view_args()}));
  EXPECT_EQ(status.notes, std::vector<std::string>{
                              "The pull request URL names no GitHub repository, so review threads were not read."});
  // Tells a reader that the empty thread list means "not read" and not "nothing open".
  EXPECT_FALSE(status.review_threads_complete);
  EXPECT_EQ(status.checks.size(), 1u);
  EXPECT_FALSE(status.checks[0].log_tail || status.checks[0].log_note);
  EXPECT_FALSE(status.viewer_login);
}

TEST_F(AgentStatusRunTest, AFailedQueryBecomesANote) {
  fake.answer("pr-view", view_answer(pr_url(), json::array({{{"name", "x"}, {"conclusion", "SUCCESS"}}})).dump());
  // The view succeeded, so a failing thread query costs the threads and the conversation but not
  // the state or the checks. The first line of the error output ends up in the note.
  fake.answer("api-graphql", "", "HTTP 502: Bad Gateway\n", 1);
  const auto status = github::pr_agent_status_in(folder.path());
  EXPECT_EQ(status.state, "ok");
  EXPECT_EQ(status.notes, std::vector<std::string>{"Review threads could not be read: HTTP 502: Bad Gateway"});
  EXPECT_FALSE(status.review_threads_complete);
  EXPECT_EQ(status.checks.size(), 1u);
  EXPECT_TRUE(status.review_threads.empty() && status.conversation.empty());
}

TEST_F(AgentStatusRunTest, UnusableViewsFail) {
  struct Case {
    std::string out;
    std::string message;
  };
  // The second row would be valid JSON if it arrived whole. At 300,000 blanks it exceeds the
  // output cap, is cut and gets a closing notice, and so can no longer be parsed. A negative,
  // fractional or quoted number is refused instead of being converted.
  const Case cases[] = {
      {"not json", "gh answered with unreadable JSON: "},
      {std::string(300'000, ' ') + "{}", "gh answered with unreadable JSON: "},
      {R"({"title":"no number"})", "gh answered without a pull request number."},
      {R"({"number":-1})", "gh answered without a pull request number."},
      {R"({"number":1.5})", "gh answered without a pull request number."},
      {R"({"number":"7"})", "gh answered without a pull request number."},
  };
  for (const auto& c : cases) {
    // A separate fake for each row starts with an empty list of runs, so the count of one below
    // belongs to this row alone.
    github_test::FakeGh own;
    own.answer("pr-view", c.out);
    const auto status = github::pr_agent_status_in(folder.path());
    EXPECT_EQ(status.state, "failed");
    ASSERT_TRUE(status.message);
    EXPECT_TRUE(status.message->starts_with(c.message)) << *status.message;
    // Messages that end in a colon announce the parser's description, so something has to follow;
    // the others are complete as they stand.
    if (c.message.ends_with(": ")) {
      EXPECT_GT(status.message->size(), c.message.size());
    }
    EXPECT_EQ(own.runs().size(), 1u);
  }
}

TEST_F(AgentStatusRunTest, NonZeroExitIsClassified) {
  // With a non-zero exit code the error output is classified by the same rules as in
  // FailedViewTest, and standard output is not parsed as a view.
  fake.answer("pr-view", "", "no pull requests found for branch \"feature/x\"\n", 1);
  const auto status = github::pr_agent_status_in(folder.path());
  EXPECT_EQ(status.state, "noPullRequest");
  EXPECT_EQ(status.message, "The branch \"feature/x\" has no pull request.");
}

TEST_F(AgentStatusRunTest, MissingOrUnstartableGh) {
  {
    base::TempDir empty;
    // Restored at the end of the inner block, so the second half starts from the earlier PATH
    // before it sets its own.
    test_support::ScopedEnv path("PATH", empty.path().c_str());
    const auto status = github::pr_agent_status_in(folder.path());
    // The ordered variant again, because the dump is compared as text and the keys must come out
    // as listed.
    const nlohmann::ordered_json expected{
        {"state", "ghMissing"},
        {"folder", folder.path().string()},
        {"message",
         "The GitHub CLI (gh) is not installed on this machine, so the app cannot read "
         "pull request or CI status. Tell the user if they need it."},
        {"checks", json::array()},
        {"checksOmitted", 0},
        {"reviewThreads", json::array()},
        {"openThreadCount", 0},
        {"reviewThreadsComplete", true},
        {"conversation", json::array()},
        {"notes", json::array()}};
    EXPECT_EQ(github::status_json(status), expected.dump());
  }
  base::TempDir broken;
  // This gh is found and is executable, but its interpreter does not exist, so starting it fails.
  // That must be reported as "failed" and not as "ghMissing", which would send the user to install
  // a program that is already there.
  test_support::write_file(broken.path() / "gh", "#!/nonexistent/interpreter\n");
  fs::permissions(broken.path() / "gh", fs::perms::owner_all);
  test_support::ScopedEnv path("PATH", broken.path().c_str());
  // Runs gh directly to obtain the text of the start failure, so the test does not depend on how
  // the system words it.
  const auto runner = github::run_gh(folder.path(), {"pr", "view"});
  ASSERT_FALSE(runner);
  const auto status = github::pr_agent_status_in(folder.path());
  EXPECT_EQ(status.state, "failed");
  EXPECT_EQ(status.message, runner.error());
}

}  // namespace
