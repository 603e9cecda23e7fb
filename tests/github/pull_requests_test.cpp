// The workspace pull-request list: the merge and its rows by table, gh's error output sorted into
// state words, and the two list runs against a small fake gh first on PATH that records its
// arguments and answers what each case needs.
#include "github/pull_requests.h"

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/temp_home.h"
#include "support/files.h"
#include "support/process_end.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using github::ListFailure;
using github::PullRequestRow;
using github::RawPullRequest;

// Sets only what the merge tests vary; the other fields keep their defaults, so the author and the
// review decision are absent unless a test adds them.
RawPullRequest raw(std::string url, std::string updated_at, std::string title = "t") {
  RawPullRequest pr;
  pr.url = std::move(url);
  pr.updated_at = std::move(updated_at);
  pr.title = std::move(title);
  return pr;
}

// The error, or its type's empty value for a success.
template <class T, class E>
E error_of(const std::expected<T, E>& result) {
  // Calling error() on a result that holds a value is undefined, hence the check. A wrong success
  // then shows up as a mismatch, because the errors the tests expect are not empty.
  return result ? E{} : result.error();
}

std::vector<std::string> urls(const std::vector<PullRequestRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.url);
  return out;
}

// The URL decides what is the same pull request. The second version differs in title, number,
// author and date, so any field taken from it would show.
TEST(PullRequestMerge, BothReasonsOnceAndTheAuthoredFieldsWin) {
  RawPullRequest mine = raw("https://h/o/n/pull/1", "2024-01-02T00:00:00Z", "authored title");
  mine.number = 1;
  mine.author = github::RawAuthor{"me"};
  mine.review_decision = "APPROVED";
  RawPullRequest again = raw("https://h/o/n/pull/1", "2030-01-01T00:00:00Z", "review title");
  again.number = 99;
  again.author = github::RawAuthor{"other"};
  // Each list also repeats its own entry. Four inputs must collapse into one row, and neither
  // reason may be added twice.
  const auto rows = github::merge({mine, mine}, {again, again});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].reasons, (std::vector<std::string>{"authored", "reviewRequested"}));
  EXPECT_EQ(rows[0].title, "authored title");
  EXPECT_EQ(rows[0].number, 1u);
  // The authored date stays although the other version is six years newer; the merge does not pick
  // the latest version.
  EXPECT_EQ(rows[0].updated_at, "2024-01-02T00:00:00Z");
  EXPECT_EQ(rows[0].author_login, "me");
  EXPECT_EQ(rows[0].review_decision, "APPROVED");
  EXPECT_EQ(rows[0].repository, "o/n");
}

TEST(PullRequestMerge, NewestFirstAndTiesKeepTheirFirstAppearance) {
  // By date the order is e (September), c (July), then a and d (both May), then b and f (both
  // March). Within a tie the authored entry comes first because that list is read first.
  const auto rows = github::merge({raw("a", "2024-05-01"), raw("b", "2024-03-01"), raw("c", "2024-07-01")},
                                  {raw("d", "2024-05-01"), raw("e", "2024-09-01"), raw("f", "2024-03-01")});
  EXPECT_EQ(urls(rows), (std::vector<std::string>{"e", "c", "a", "d", "b", "f"}));
  // Row 3 is d, which appears in the second list alone and so must not carry the authored reason.
  EXPECT_EQ(rows[3].reasons, (std::vector<std::string>{"reviewRequested"}));
}

// Sixty rows, the most two queries give, with three update times: enough for an unstable sort to
// reorder ties.
TEST(PullRequestMerge, TiesKeepTheirOrderInAFullList) {
  std::vector<RawPullRequest> authored, review_requested;
  const std::string times[] = {"2024-01", "2024-02", "2024-03"};
  for (int i = 0; i < 30; ++i) {
    // The factors spread the months differently over the two lists: authored runs through 0, 1, 2
    // and review_requested through 0, 2, 1. Each month then occurs ten times per list, giving
    // three ties of twenty rows. The URLs are all different, so no rows are merged.
    authored.push_back(raw("a" + std::to_string(i), times[(i * 7) % 3]));
    review_requested.push_back(raw("r" + std::to_string(i), times[(i * 5) % 3]));
  }
  // Builds the stable order without sorting: newest month first, and within a month the authored
  // list before the other, each in its own order.
  std::vector<std::string> expected;
  for (const std::string& t : {times[2], times[1], times[0]})
    for (const auto* list : {&authored, &review_requested})
      for (const auto& pr : *list)
        if (pr.updated_at == t) expected.push_back(pr.url);
  EXPECT_EQ(urls(github::merge(authored, review_requested)), expected);
}

// An empty URL is a key like any other, so entries without one are taken for the same pull request
// even across the two lists. The first one supplies the fields although the others are newer, and
// the absent author and decision become empty strings.
TEST(PullRequestMerge, EntriesWithoutUrlCollapseIntoTheFirst) {
  RawPullRequest second = raw("", "2025-01-01", "second");
  const auto rows = github::merge({raw("", "2024-01-01", "first"), second}, {raw("", "2026-01-01", "third")});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].title, "first");
  EXPECT_EQ(rows[0].reasons, (std::vector<std::string>{"authored", "reviewRequested"}));
  EXPECT_EQ(rows[0].author_login, "");
  EXPECT_EQ(rows[0].review_decision, "");
}

TEST(PullRequestMerge, RepositoryFromTheTwoPiecesBeforePull) {
  const struct {
    const char* url;
    const char* repository;
  } cases[] = {
      {"https://github.example/owner/name/pull/12", "owner/name"},
      {"https://h/o/n/pull/1/pull/2", "o/n"},
      {"a/b/pull", "a/b"},
      {"/b/pull/3", "/b"},
      {"pull/a/b", ""},  // "pull" first
      {"a/pull/b", ""},  // "pull" second
      {"https://h/o/n/issues/12", ""},
      {"https://h/o/n/pulls/12", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(github::repository_of(c.url), c.repository) << c.url;
}

TEST(PullRequestMessages, ClipTrimsThenKeepsFiveHundredCharacters) {
  const std::string body = std::string(1000, 'x') + std::string(1000, 'y');
  // Trimming has to come before counting, otherwise the three leading blanks would use up three of
  // the 500 characters.
  EXPECT_EQ(github::clip(" \n\t" + body + "  \n"), std::string(500, 'x'));
  std::string umlauts;
  // Each "ä" takes two bytes in UTF-8, so 600 of them are 1200 bytes and the kept 500 are 1000
  // bytes. A cut at 500 bytes would leave only 250 characters.
  for (int i = 0; i < 600; ++i) umlauts += "ä";
  std::string first500;
  for (int i = 0; i < 500; ++i) first500 += "ä";
  EXPECT_EQ(github::clip(umlauts), first500);
  EXPECT_EQ(github::clip("  short\n"), "short");
}

// The signs are matched regardless of case, and the sign-in signs are tested before the repository
// ones: the row that names both a missing repository and "gh auth login" must give
// notAuthenticated. Text is passed on, trimmed, only with "failed"; the other words speak for
// themselves.
TEST(PullRequestMessages, ErrorOutputSortedIntoStateWords) {
  const struct {
    const char* stderr_text;
    ListFailure failure;
  } cases[] = {
      {"To get started with GitHub CLI, please run:  gh auth login", {"notAuthenticated", {}}},
      {"HTTP 401: Requires AUTHENTICATION", {"notAuthenticated", {}}},
      {"You are NOT LOGGED into any GitHub hosts.", {"notAuthenticated", {}}},
      {"fatal: not a git repository (or any of the parent directories): .git", {"notARepository", {}}},
      {"no git remotes found", {"noRemote", {}}},
      {"none of the git remotes configured for this repository point to a known GitHub host", {"noRemote", {}}},
      {"not a git repository; run gh auth login", {"notAuthenticated", {}}},
      {"  HTTP 502: Bad Gateway\n", {"failed", "HTTP 502: Bad Gateway"}},
      {"", {"failed", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(github::failure_of_error_output(c.stderr_text), c.failure) << c.stderr_text;
}

TEST(PullRequestParse, FieldsByTypeWithTheirDefaults) {
  // The three entries cover a full record with an unknown key, nulls with missing keys, and values
  // of the wrong type. One odd field must not spoil the list: it falls back to its default while
  // the entry stays.
  const auto list = github::parse_pull_requests(R"([
    {"number": 7, "title": "T", "url": "https://h/o/n/pull/7", "isDraft": true, "headRefName": "b",
     "updatedAt": "2024-01-01T00:00:00Z", "author": {"login": "me"}, "reviewDecision": "REVIEW_REQUIRED",
     "extra": [1, 2]},
    {"author": null, "reviewDecision": null},
    {"number": -3, "title": 5, "isDraft": "yes", "author": {"name": "x"}}
  ])");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 3u);
  const auto& a = (*list)[0];
  EXPECT_EQ(a.number, 7u);
  EXPECT_EQ(a.title, "T");
  EXPECT_TRUE(a.is_draft);
  EXPECT_EQ(a.head_ref_name, "b");
  EXPECT_EQ(a.author->login, "me");
  EXPECT_EQ(a.review_decision, "REVIEW_REQUIRED");
  // A null author leaves the author absent, whereas the object without a login in the third entry
  // gives an author whose login is empty.
  EXPECT_FALSE((*list)[1].author.has_value());
  EXPECT_FALSE((*list)[1].review_decision.has_value());
  const auto& c = (*list)[2];
  EXPECT_EQ(c.number, 0u);
  EXPECT_EQ(c.title, "");
  EXPECT_FALSE(c.is_draft);
  EXPECT_EQ(c.author->login, "");
}

TEST(PullRequestParse, AnythingButAnArrayOfObjectsIsUnreadable) {
  const ListFailure unreadable{"failed", "Die Antwort von gh konnte nicht gelesen werden."};
  // The parser must use up the whole text, so a complete array followed by the cut marker is
  // refused as well. An array with a single element that is no object fails as a whole instead of
  // losing that element. Whitespace around an array is fine, as the last check shows.
  for (const char* text : {"", "{}", "[1]", "[{}", "null", "[{}]\n[… weitere Ausgabe gekürzt …]"})
    EXPECT_EQ(error_of(github::parse_pull_requests(text)), unreadable) << text;
  EXPECT_EQ(github::parse_pull_requests(" [ ] ")->size(), 0u);
}

TEST(PullRequestJson, KeysInTheRecordsOrder) {
  github::WorkspacePullRequests answer{"/w", "ok", std::nullopt, {}};
  PullRequestRow row;
  // This is 2^32, one more than 32 bits can hold, so a number narrowed on its way into the JSON
  // would come out as 0.
  row.number = 4'294'967'296;
  row.title = "T";
  row.url = "u";
  row.reasons = {"authored"};
  answer.pull_requests.push_back(row);
  EXPECT_EQ(github::to_json(answer),
            R"({"folderPath":"/w","state":"ok","message":null,"pullRequests":[{"number":4294967296,"title":"T",)"
            R"("url":"u","isDraft":false,"headRefName":"","updatedAt":"","authorLogin":"","reviewDecision":"",)"
            R"("repository":"","reasons":["authored"]}]})");
  // An empty list must be written as [] and a set message as a string, in contrast to the null
  // message above.
  EXPECT_EQ(github::to_json({"/w", "failed", "m", {}}),
            R"({"folderPath":"/w","state":"failed","message":"m","pullRequests":[]})");
}

// The answer is written byte for byte as a JSON document of it dumps: escapes, text beyond ASCII,
// the largest number, both reasons, and a stray byte replaced.
TEST(PullRequestJson, WrittenAsTheDocumentDumps) {
  using Json = nlohmann::ordered_json;
  // The explicit length of 7 is needed because the text holds a zero byte: built from the pointer
  // alone, the string would end after "nul". The remaining bytes are three control characters that
  // have to survive up to the writer.
  const std::string texts[] = {"q\"b\\s/",           "nl\ncr\rtab\tff\fbs\b", std::string("nul\0\x01\x1f\x7f", 7),
                               "é € 😀 \u2028\u2029", "bad \xff byte",         ""};
  for (const auto& t : texts) {
    // The text is also part of the folder path, so that field goes through the same escaping as
    // the others.
    github::WorkspacePullRequests answer{"/w/" + t, "ok", t, {}};
    PullRequestRow row;
    row.number = UINT64_MAX;
    row.title = t;
    row.url = t;
    row.is_draft = true;
    row.head_ref_name = t;
    row.updated_at = t;
    row.author_login = t;
    row.review_decision = t;
    row.repository = t;
    row.reasons = {"authored", "reviewRequested"};
    // The second, empty row covers the separator between rows and an empty list of reasons.
    answer.pull_requests = {row, PullRequestRow{}};
    Json rows = Json::array();
    for (const PullRequestRow& r : answer.pull_requests)
      rows.push_back(Json{{"number", r.number},
                          {"title", r.title},
                          {"url", r.url},
                          {"isDraft", r.is_draft},
                          {"headRefName", r.head_ref_name},
                          {"updatedAt", r.updated_at},
                          {"authorLogin", r.author_login},
                          {"reviewDecision", r.review_decision},
                          {"repository", r.repository},
                          {"reasons", r.reasons}});
    const Json doc{{"folderPath", answer.folder_path},
                   {"state", answer.state},
                   {"message", *answer.message},
                   {"pullRequests", rows}};
    // The arguments ask for compact output with text beyond ASCII left as it is. The replace
    // handler is required for the row with the stray byte, since the default handler throws on
    // invalid UTF-8.
    EXPECT_EQ(github::to_json(answer), doc.dump(-1, ' ', false, Json::error_handler_t::replace)) << t;
  }
}

// A project folder granted to the code scope and a fake gh first on PATH; every run appends its
// arguments, each in brackets, as one line of args.log.
class FakeGhList : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = fs::canonical(home_.root()) / "bin";
    project_ = fs::canonical(home_.root()) / "project";
    fs::create_directories(bin_);
    fs::create_directories(project_);
    state_->insert_root(workspace_core::Scope::Code, project_);
    // The system folders stay on the path because the fake scripts call tools such as env, grep,
    // head and sleep; the bin folder stands first so that its gh is the one found.
    path_.set(bin_.string() + ":/usr/bin:/bin");
  }

  // `body` runs after the arguments are logged; $AUTHORED is "1" in the authored run.
  void fake_gh(const std::string& body) {
    // Quoting "$@" keeps an argument with spaces in one pair of brackets, and the closing echo
    // ends the line of each run. The script tells the two runs apart by looking for --author in
    // the joined arguments. The log path stands in single quotes, so it must not contain one
    // itself.
    test_support::write_script(bin_ / "gh", "for a in \"$@\"; do printf '[%s]' \"$a\" >> '" + log().string() +
                                                "'; done; echo >> '" + log().string() +
                                                "'\n"
                                                "case \"$*\" in *--author*) AUTHORED=1;; *) AUTHORED=0;; esac\n" +
                                                body);
  }
  fs::path log() const { return home_.root() / "args.log"; }
  // One entry per gh run, in the order they started. Tests that expect no run rely on a log that
  // was never written being read as empty text.
  std::vector<std::string> runs() const {
    std::vector<std::string> lines;
    std::string text = test_support::read_file(log());
    for (std::size_t at = 0; at < text.size();) {
      // The loop needs a newline at the end of each line, which the script's echo writes. With
      // none found, end + 1 would wrap round to 0 and the scan would start over.
      std::size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }
  github::WorkspacePullRequests list(std::uint64_t limit = github::kListTimeLimitSecs) {
    auto answer = github::pull_requests_inner(*state_, project_.string(), limit);
    // An ASSERT cannot be used in a function that returns a value, so a failure is recorded here
    // and the default answer below lets the test go on. Failures of gh itself do not end up here;
    // they are reported in the answer's state.
    EXPECT_TRUE(answer.has_value()) << error_of(answer);
    return answer.value_or(github::WorkspacePullRequests{});
  }

  // Declared first and so destroyed last: the folder has to outlast the members that refer to
  // paths below it.
  base::TempHome home_;
  test_support::ScopedEnv path_{"PATH"};
  fs::path bin_;
  fs::path project_;
  std::shared_ptr<workspace_access::ZorivuState> state_ = std::make_shared<workspace_access::ZorivuState>();
};

constexpr const char* kFieldList = "[--json][number,title,url,isDraft,headRefName,updatedAt,author,reviewDecision]";

TEST_F(FakeGhList, BothRunsMergedInTheProjectFolder) {
  // Both runs write these files with ">", so what is left afterwards comes from the second run.
  // The four variables are sorted because env prints them in no fixed order.
  fake_gh(R"(pwd > ')" + (home_.root() / "cwd").string() + R"('
env | grep -E '^(GH_PROMPT_DISABLED|GH_NO_UPDATE_NOTIFIER|NO_COLOR|CLICOLOR)=' | sort > ')" +
          (home_.root() / "env").string() + R"('
if [ $AUTHORED = 1 ]; then
  echo '[{"number":1,"title":"mine","url":"https://h/o/n/pull/1","updatedAt":"2024-01-01T00:00:00Z","author":{"login":"me"}},
         {"number":2,"title":"both","url":"https://h/o/n/pull/2","updatedAt":"2024-03-01T00:00:00Z","author":{"login":"me"}}]'
else
  echo '[{"number":2,"title":"both again","url":"https://h/o/n/pull/2","updatedAt":"2024-03-01T00:00:00Z"},
         {"number":3,"title":"theirs","url":"https://h/x/y/pull/3","updatedAt":"2024-02-01T00:00:00Z","reviewDecision":"CHANGES_REQUESTED"}]'
fi)");
  const auto answer = list();
  // The two runs differ only in how they select: by author first, then by a search for requested
  // reviews. The order matters, since the authored list supplies the fields of a pull request
  // found in both.
  EXPECT_EQ(runs(),
            (std::vector<std::string>{
                std::string("[pr][list][--state][open][--limit][30][--author][@me]") + kFieldList,
                std::string("[pr][list][--state][open][--limit][30][--search][review-requested:@me]") + kFieldList,
            }));
  // pwd reports the folder with its links resolved, which is why the fixture builds the project
  // path from a canonical root.
  EXPECT_EQ(test_support::read_file(home_.root() / "cwd"), project_.string() + "\n");
  EXPECT_EQ(test_support::read_file(home_.root() / "env"),
            "CLICOLOR=0\nGH_NO_UPDATE_NOTIFIER=1\nGH_PROMPT_DISABLED=1\nNO_COLOR=1\n");
  const auto j = nlohmann::json::parse(github::to_json(answer));
  EXPECT_EQ(j["folderPath"], project_.string());
  EXPECT_EQ(j["state"], "ok");
  EXPECT_TRUE(j["message"].is_null());
  // Four entries came in and number 2 is in both lists, so three remain. Their dates put them in
  // the order March, February, January: "both", "theirs", "mine".
  ASSERT_EQ(j["pullRequests"].size(), 3u);
  EXPECT_EQ(j["pullRequests"][0]["title"], "both");
  EXPECT_EQ(j["pullRequests"][0]["reasons"], nlohmann::json({"authored", "reviewRequested"}));
  EXPECT_EQ(j["pullRequests"][1]["title"], "theirs");
  EXPECT_EQ(j["pullRequests"][1]["repository"], "x/y");
  EXPECT_EQ(j["pullRequests"][1]["reviewDecision"], "CHANGES_REQUESTED");
  EXPECT_EQ(j["pullRequests"][1]["authorLogin"], "");
  EXPECT_EQ(j["pullRequests"][2]["title"], "mine");
}

TEST_F(FakeGhList, EmptyListsAreOk) {
  fake_gh("echo '[]'");
  const auto answer = list();
  EXPECT_EQ(github::to_json(answer),
            R"({"folderPath":")" + project_.string() + R"(","state":"ok","message":null,"pullRequests":[]})");
}

// A missing sign-in would fail the second run in the same way, so the log must show a single one.
// The state word says it all, and gh's text is not passed on as a message.
TEST_F(FakeGhList, NotSignedInStopsBeforeTheSecondRun) {
  fake_gh("echo 'To get started with GitHub CLI, please run:  gh auth login' >&2; exit 4");
  const auto answer = list();
  EXPECT_EQ(answer.state, "notAuthenticated");
  EXPECT_FALSE(answer.message.has_value());
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(FakeGhList, SecondRunsFailureDropsTheFirstList) {
  // The exit inside the branch lets the authored run succeed, so the lines after it belong to the
  // review run. Half an answer would look like a complete list, hence the first result is dropped
  // and only the error is reported.
  fake_gh(R"(if [ $AUTHORED = 1 ]; then echo '[{"url":"u"}]'; exit 0; fi
printf '\n   HTTP 502: Bad Gateway (https://api.example/graphql)  \n\n' >&2; exit 1)");
  const auto answer = list();
  EXPECT_EQ(answer.state, "failed");
  EXPECT_EQ(answer.message, "HTTP 502: Bad Gateway (https://api.example/graphql)");
  EXPECT_TRUE(answer.pull_requests.empty());
  EXPECT_EQ(runs().size(), 2u);
}

TEST_F(FakeGhList, LongErrorOutputKeepsItsFirstFiveHundredCharacters) {
  // The zero bytes are turned into 2000 letters after a blank line. That line is trimmed before
  // the count, so the message is 500 letters and not a few blanks with fewer letters.
  fake_gh("{ printf '  \\n'; head -c 2000 /dev/zero | tr '\\0' 'e'; } >&2; exit 1");
  const auto answer = list();
  EXPECT_EQ(answer.state, "failed");
  EXPECT_EQ(answer.message, std::string(500, 'e'));
}

TEST_F(FakeGhList, ASignalEndIsAFailure) {
  // A script that kills itself leaves no exit code. The run must count as failed even so, with
  // what it wrote before its end as the message.
  fake_gh("echo 'killed by itself' >&2; kill -9 $$");
  const auto answer = list();
  EXPECT_EQ(answer.state, "failed");
  EXPECT_EQ(answer.message, "killed by itself");
}

TEST_F(FakeGhList, OutputOverTheCapIsUnreadable) {
  // The printed JSON is well formed as a whole and the script exits with 0, so the failure can
  // come from nothing but the output cap.
  fake_gh("printf '[{\"title\":\"'; head -c 300000 /dev/zero | tr '\\0' 'a'; printf '\"}]'");
  const auto answer = list();
  EXPECT_EQ(answer.state, "failed");
  EXPECT_EQ(answer.message, "Die Antwort von gh konnte nicht gelesen werden.");
}

TEST_F(FakeGhList, TheTimeLimitKillsTheGroupAndSaysNoMore) {
  const fs::path pid_file = home_.root() / "sleeper.pid";
  // The sleeper is a child of the script, and its process id is saved from $!. The wait keeps the
  // script itself running beyond the limit of one second used below.
  fake_gh("echo 'still waiting for the server' >&2; sleep 20 & echo $! > '" + pid_file.string() + "'; wait");
  const auto answer = list(1);
  EXPECT_EQ(answer.state, "failed");
  // The limit has its own sentence; the line the script wrote to its error output must not replace
  // it or be added to it.
  EXPECT_EQ(answer.message, "Der gh-Befehl hat das Zeitlimit überschritten.");
  EXPECT_TRUE(answer.pull_requests.empty());
  const std::string pid = test_support::read_file(pid_file);
  // An empty file would make stol throw, so the test stops here when the sleeper was never
  // started.
  ASSERT_FALSE(pid.empty());
  // Killing the script alone would leave the sleeper running for its 20 seconds. Five seconds are
  // too short for it to end by itself, so its end shows that the whole process group was killed.
  EXPECT_TRUE(test_support::ended_within(static_cast<pid_t>(std::stol(pid)), std::chrono::milliseconds(5000)));
}

TEST_F(FakeGhList, AProgramThatCannotStartIsNamed) {
  test_support::write_file(bin_ / "gh", "#!/nonexistent/interpreter\n");
  // Without the execute permission the file would not count as a program on the path. Here gh has
  // to be found and then fail to start because its interpreter does not exist, which gives a
  // message and not the state ghMissing.
  fs::permissions(bin_ / "gh", fs::perms(0755));
  const auto answer = list();
  EXPECT_EQ(answer.state, "failed");
  EXPECT_EQ(answer.message,
            "gh konnte nicht gestartet werden: gh wurde nicht gefunden. Ist es installiert und im PATH?");
}

TEST_F(FakeGhList, NoGhOnThePath) {
  // The system folders are taken off the path as well, since a real gh might be installed there.
  // The bin folder holds none because this test does not call fake_gh.
  path_.set(bin_.string());
  const auto answer = list();
  EXPECT_EQ(github::to_json(answer),
            R"({"folderPath":")" + project_.string() + R"(","state":"ghMissing","message":null,"pullRequests":[]})");
}

// A bad folder is an error of the call itself and not a state in the answer, so
// pull_requests_inner is called directly here; list would record a failure.
TEST_F(FakeGhList, FolderErrorsFailTheCall) {
  fake_gh("echo '[]'");
  test_support::write_file(project_ / "file.txt", "x");
  EXPECT_EQ(error_of(github::pull_requests_inner(*state_, (project_ / "file.txt").string())),
            "Das Arbeitsverzeichnis ist kein Ordner.");
  EXPECT_FALSE(github::pull_requests_inner(*state_, "relative/folder").has_value());
  // The grant covers the project folder and does not reach up to its parent.
  EXPECT_FALSE(github::pull_requests_inner(*state_, home_.root().string()).has_value());  // not granted
  // The folder is checked before gh is started, so none of the refused calls left a line in the
  // log.
  EXPECT_TRUE(runs().empty());
}

}  // namespace
