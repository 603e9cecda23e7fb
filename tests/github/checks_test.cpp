/*
 * Checks how the entries of a pull request's status rollup become check records, how those are
 * ordered, and how logs of failed jobs are added to them. The first tests call plain functions
 * with tables of input and expected text; the later ones run the log step against a fake gh and
 * compare the commands it received. The parts build on each other: a check's verdict and the job
 * address in its URL decide whether a log is read, and each log line is then reduced to its
 * message.
 */
#include "github/internal/checks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/github/agent_fake_gh.h"

namespace {

using nlohmann::json;

// The job is passed as text and not as a number, so the tables can also build addresses with a
// malformed identifier such as "12a".
std::string job_url(std::string_view host, std::string_view job) {
  return "https://" + std::string(host) + "/o/r/actions/runs/99/job/" + std::string(job);
}

std::vector<std::string> names_of(const std::vector<github::PrAgentCheck>& checks) {
  std::vector<std::string> names;
  for (const auto& c : checks) names.push_back(c.name);
  return names;
}

TEST(AgentCheckTest, FieldsFallBackFromCheckRunsToStatuses) {
  struct Case {
    const char* entry;
    // Rows whose name ends in a bracket use the delimiter j, because a closing bracket followed by
    // a quote would end a plain raw string early.
    const char* check;
  };
  // Check runs and commit statuses use different keys, and the first usable text wins: name before
  // context, conclusion before state, detailsUrl before targetUrl. Empty text and wrong types
  // count as missing, so the name 7 gives way to "ctx". Without a status the check is taken as
  // completed, unless its state is a pending one: "PENDING" alone fills both status and
  // conclusion.
  const Case cases[] = {
      {R"({})", R"j({"name":"(unnamed check)","status":"completed","verdict":"none"})j"},
      {R"({"name":"","context":"ci/lint","status":""})", R"({"name":"ci/lint","status":"completed","verdict":"none"})"},
      {R"({"name":"build","workflowName":"CI","status":"IN_PROGRESS","conclusion":"","detailsUrl":"https://x/1"})",
       R"({"name":"build","workflow":"CI","status":"in_progress","verdict":"pending","url":"https://x/1"})"},
      {R"({"context":"deploy","state":"PENDING"})",
       R"({"name":"deploy","status":"pending","conclusion":"pending","verdict":"pending"})"},
      {R"({"name":"test","conclusion":"FAILURE","state":"SUCCESS"})",
       R"({"name":"test","status":"completed","conclusion":"failure","verdict":"failure"})"},
      {R"({"state":"FAILURE","targetUrl":"https://ci.example/7"})",
       R"j({"name":"(unnamed check)","status":"completed","conclusion":"failure","verdict":"failure","url":"https://ci.example/7"})j"},
      {R"({"name":7,"context":"ctx","workflowName":false,"detailsUrl":"","targetUrl":"https://t"})",
       R"({"name":"ctx","status":"completed","verdict":"none","url":"https://t"})"},
  };
  for (const auto& c : cases) {
    const auto got = github::check_json(github::agent_check(json::parse(c.entry)));
    // The expected text is parsed and dumped again to even out its spacing; the ordered type keeps
    // the key order, so that is compared as well.
    EXPECT_EQ(got.dump(), nlohmann::ordered_json::parse(c.check).dump()) << c.entry;
  }
}

TEST(AgentCheckTest, NamesAndWorkflowsAreClippedTo200Characters) {
  // One character above the limit, while the workflow below has exactly 200 and has to stay
  // without an ellipsis.
  const std::string long_name(201, 'n');
  const auto check = github::agent_check(json{{"name", long_name}, {"workflowName", std::string(200, 'w')}});
  EXPECT_EQ(check.name, std::string(200, 'n') + "…");
  EXPECT_EQ(check.workflow, std::string(200, 'w'));
}

TEST(AgentCheckTest, RecordKeysComeInTheirOrder) {
  // Filled by position, so the values must follow the order of the members: a member inserted in
  // the type shifts those behind it.
  github::PrAgentCheck check{
      "n", "w", "completed", "failure", "failure", "https://u", std::vector<std::string>{"a"}, std::nullopt};
  EXPECT_EQ(github::check_json(check).dump(),
            R"({"name":"n","workflow":"w","status":"completed","conclusion":"failure","verdict":"failure",)"
            R"("url":"https://u","logTail":["a"]})");
  // The tail and the note are alternatives. A key without a value is left out of the record, so
  // clearing one and setting the other swaps the last key.
  check.log_tail.reset();
  check.log_note = "why";
  EXPECT_EQ(github::check_json(check).dump(),
            R"({"name":"n","workflow":"w","status":"completed","conclusion":"failure","verdict":"failure",)"
            R"("url":"https://u","logNote":"why"})");
}

TEST(ParseAgentChecksTest, NoArrayGivesNoChecks) {
  // The list is passed as a pointer so that a missing field can be handed on as null. An object
  // has to be refused explicitly, since iterating it would yield its values as if they were
  // checks.
  EXPECT_TRUE(github::parse_agent_checks(nullptr).empty());
  const json object = json::parse(R"({"name":"x"})");
  EXPECT_TRUE(github::parse_agent_checks(&object).empty());
  const json null_value;
  EXPECT_TRUE(github::parse_agent_checks(&null_value).empty());
}

TEST(ParseAgentChecksTest, FailuresComeFirstAndEqualRanksKeepTheirOrder) {
  const json rollup = json::parse(R"([
    {"name":"ok","conclusion":"SUCCESS"},
    {"name":"A","conclusion":"FAILURE"},
    {"name":"wait","status":"QUEUED"},
    {"name":"stale","conclusion":"STALE"},
    {"name":"B","state":"ERROR"}])");
  // Failures come first, then pending checks, then the rest. Success and "none" share the last
  // rank, so ok stays ahead of stale just as in the input.
  EXPECT_EQ(names_of(github::parse_agent_checks(&rollup)), (std::vector<std::string>{"A", "B", "wait", "ok", "stale"}));

  json many = json::array();
  std::vector<std::string> expected_failures, expected_successes;
  // Twenty-four entries on purpose of length: common std::sort implementations handle short ranges
  // by insertion, which looks stable by chance. Every third entry fails, giving f0 to f21 and
  // sixteen successes between them, and both groups must keep their input order.
  for (int i = 0; i < 24; ++i) {
    const bool fails = i % 3 == 0;
    const std::string name = (fails ? "f" : "s") + std::to_string(i);
    many.push_back({{"name", name}, {"conclusion", fails ? "FAILURE" : "SUCCESS"}});
    (fails ? expected_failures : expected_successes).push_back(name);
  }
  expected_failures.insert(expected_failures.end(), expected_successes.begin(), expected_successes.end());
  EXPECT_EQ(names_of(github::parse_agent_checks(&many)), expected_failures);
}

TEST(JobRefTest, OnlyJobsOfWorkflowRunsWithAPositiveIdentifier) {
  struct Case {
    std::string url;
    std::optional<std::uint64_t> id;
  };
  // The identifier is read as an unsigned 64-bit number: 18446744073709551615 is its largest value
  // and one more is refused instead of wrapping round. A leading plus is accepted, zero and a
  // minus are not. Whatever follows a slash after the number is ignored. The fixed words of the
  // path must match exactly, so "run" or "jobs" give nothing, and the owner has to satisfy
  // GitHub's name rule, which a leading hyphen breaks.
  const Case cases[] = {
      {job_url("github.com", "7"), 7},
      {job_url("github.com", "+7"), 7},
      {job_url("github.com", "0"), std::nullopt},
      {job_url("github.com", "-5"), std::nullopt},
      {job_url("github.com", "12a"), std::nullopt},
      {job_url("github.com", "+"), std::nullopt},
      {job_url("github.com", ""), std::nullopt},
      {job_url("github.com", "18446744073709551615"), 18446744073709551615ULL},
      {job_url("github.com", "18446744073709551616"), std::nullopt},
      {job_url("github.com", "7") + "/", 7},
      {job_url("github.com", "7") + "/summary?x=1", 7},
      {"https://github.com/o/r/actions/runs/99/jobs/7", std::nullopt},
      {"https://github.com/o/r/actions/run/99/job/7", std::nullopt},
      {"https://github.com/o/r/pull/99/job/7/x", std::nullopt},
      {"http://github.com/o/r/actions/runs/99/job/7", std::nullopt},
      {"https://github.com/-o/r/actions/runs/99/job/7", std::nullopt},
      {"https://ci.example.test/build/7", std::nullopt},
      {"https://", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto job = github::job_ref_from_url(c.url);
    // Stops the test on a mismatch, because the identifiers below are compared by dereferencing
    // both sides.
    ASSERT_EQ(job.has_value(), c.id.has_value()) << c.url;
    if (job) {
      EXPECT_EQ(job->id, *c.id) << c.url;
      EXPECT_EQ(job->repo.owner(), "o");
      EXPECT_EQ(job->repo.name(), "r");
    }
  }
  const auto upper = github::job_ref_from_url(job_url("GHE.Example.Test:8443", "3"));
  ASSERT_TRUE(upper);
  // The host is lowered but the port stays part of it, so the comparison with the pull request's
  // host does not depend on how a URL was typed.
  EXPECT_EQ(upper->repo.host(), "ghe.example.test:8443");
}

TEST(LogLineTextTest, KeepsTheMessageOfTheLastField) {
  struct Case {
    std::string line;
    std::string text;
  };
  // At most two tabs separate fields, so a third one belongs to the message. Byte order marks are
  // removed before the timestamp is looked for. A timestamp needs at least 20 bytes before the
  // blank: "2024-05-01T10:20:30Z" has exactly 20 and goes, "2024-05-01T10:20:3Z" has 19 and stays.
  // It also needs the closing Z and its hyphens. Blanks at the end are trimmed, including the
  // no-break space, but indentation at the start is kept.
  const Case cases[] = {
      {"plain message  ", "plain message"},
      {"step\tafter one tab", "after one tab"},
      {"job\tstep\t2024-05-01T10:20:30.1234567Z the message", "the message"},
      {"job\tstep\tthird\twith a tab", "third\twith a tab"},
      {"job\tstep\t\xEF\xBB\xBF\xEF\xBB\xBF"
       "2024-05-01T10:20:30.1234567Z bom first",
       "bom first"},
      {"job\tstep\t2024-05-01T10:20:30.1234567Z    ", ""},
      {"2024-05-01T10:20:30Z twenty bytes before", "twenty bytes before"},
      {"2024-05-01T10:20:3Z nineteen bytes before", "2024-05-01T10:20:3Z nineteen bytes before"},
      {"2024-05-01T10:20:30.1X not a timestamp", "2024-05-01T10:20:30.1X not a timestamp"},
      {"2024/05-01T10:20:30.12Z slash", "2024/05-01T10:20:30.12Z slash"},
      {"job\tstep\t  indented stays\u00a0\t", "  indented stays"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(github::log_line_text(c.line), c.text) << c.line;
}

// The job addresses and pr_repo() both name o/r, so in these tests the host, the verdict and the
// count decide which logs are read.
class AttachLogsTest : public ::testing::Test {
 protected:
  github_test::FakeGh fake;
  base::TempDir folder;
  const std::string host = github::public_host();

  // Sets just what the log step looks at. A test that wants another verdict changes the result
  // afterwards.
  static github::PrAgentCheck failed(std::string name, std::optional<std::string> url) {
    github::PrAgentCheck c;
    c.name = std::move(name);
    c.status = "completed";
    c.verdict = "failure";
    c.url = std::move(url);
    return c;
  }
  [[nodiscard]] std::optional<github::RepoRef> pr_repo(std::string_view on) const {
    return github::RepoRef::make(on, "o", "r");
  }
};

TEST_F(AttachLogsTest, ReadsTheFirstThreeFailedJobsOfThePullRequestsHost) {
  // Job 4 gets an answer too. If the limit of three did not hold, its log would show up in the
  // record.
  for (const char* job : {"1", "2", "3", "4"})
    fake.answer(std::string("run-view-") + job, std::string("log of ") + job + "\n");
  std::vector<github::PrAgentCheck> checks{
      failed("elsewhere", "https://ci.example.test/job/9"),
      failed("other-host", job_url("ghe.example.test", "8")),
      failed("j1", job_url(host, "1")),
      failed("j2", job_url(host, "+2")),
      failed("no-url", std::nullopt),
      failed("j3", job_url(host, "3")),
      failed("j4", job_url(host, "4")),
  };
  auto pending = failed("pending", job_url(host, "5"));
  pending.verdict = "pending";
  // Put in front, so the positions shift by one: j1 is at 3, j2 at 4 and j3 at 6. Checks that are
  // skipped in between do not use up one of the three reads.
  checks.insert(checks.begin(), pending);

  github::attach_failure_logs(folder.path(), pr_repo(host), checks);

  using Args = std::vector<std::string>;
  // The second job's URL says "+2" while the command says 2: the argument comes from the parsed
  // number, not from the text of the URL.
  EXPECT_EQ(fake.runs(), (std::vector<Args>{
                             {"run", "view", "--job", "1", "--log-failed", "-R", "o/r"},
                             {"run", "view", "--job", "2", "--log-failed", "-R", "o/r"},
                             {"run", "view", "--job", "3", "--log-failed", "-R", "o/r"},
                         }));
  // Skipped checks get no note either, including j4 at 7, which failed and was merely beyond the
  // limit.
  for (std::size_t i : {0u, 1u, 2u, 5u, 7u}) {
    EXPECT_FALSE(checks[i].log_tail) << checks[i].name;
    EXPECT_FALSE(checks[i].log_note) << checks[i].name;
  }
  EXPECT_EQ(checks[3].log_tail, std::vector<std::string>{"log of 1"});
  EXPECT_EQ(checks[4].log_tail, std::vector<std::string>{"log of 2"});
  EXPECT_EQ(checks[6].log_tail, std::vector<std::string>{"log of 3"});
  EXPECT_EQ(checks.size(), 8u);
}

TEST_F(AttachLogsTest, AnotherHostIsNamedWithTheRepository) {
  fake.answer("run-view-8", "x\n");
  // Written in mixed case while the repository is given in lower case. They still match, and since
  // this is not the public host, the command has to name it before o/r; otherwise gh would look on
  // its default host.
  std::vector<github::PrAgentCheck> checks{failed("j", job_url("GHE.Example.Test", "8"))};
  github::attach_failure_logs(folder.path(), pr_repo("ghe.example.test"), checks);
  EXPECT_EQ(fake.runs(), (std::vector<std::vector<std::string>>{
                             {"run", "view", "--job", "8", "--log-failed", "-R", "ghe.example.test/o/r"}}));
  EXPECT_EQ(github::repo_argument(*github::RepoRef::make(host, "o", "r")), "o/r");
}

TEST_F(AttachLogsTest, NoPullRequestRepositoryReadsNothing) {
  std::vector<github::PrAgentCheck> checks{failed("j", job_url(host, "1"))};
  // Without a repository there is nothing to match the job against, so even a valid job address on
  // the public host starts no run.
  github::attach_failure_logs(folder.path(), std::nullopt, checks);
  EXPECT_TRUE(fake.runs().empty());
  EXPECT_FALSE(checks[0].log_tail || checks[0].log_note);
}

TEST_F(AttachLogsTest, TheLastThirtyMessagesClipped) {
  std::string log;
  for (int i = 1; i <= 100; ++i) {
    log += "build\tstep\t2024-05-01T10:20:30.1234567Z line " + std::to_string(i) + "\r\n";
    if (i % 10 == 0) log += "build\tstep\t2024-05-01T10:20:30.1234567Z   \n\n";
  }
  // Colour codes go before the clip, so the cut falls after 300 visible letters. The log also ends
  // without a line break, and this last line must still be counted.
  log += "\x1b[31m" + std::string(350, 'y') + "\x1b[0m";
  fake.answer("run-view-1", log);
  std::vector<github::PrAgentCheck> checks{failed("j", job_url(host, "1"))};
  github::attach_failure_logs(folder.path(), pr_repo(host), checks);
  ASSERT_TRUE(checks[0].log_tail);
  const auto& tail = *checks[0].log_tail;
  ASSERT_EQ(tail.size(), 30u);
  EXPECT_EQ(tail.front(), "line 72");
  EXPECT_EQ(tail[28], "line 100");
  EXPECT_EQ(tail.back(), std::string(300, 'y') + "…");
  EXPECT_FALSE(checks[0].log_note);
}

TEST_F(AttachLogsTest, AFailedReadBecomesTheNote) {
  // Three ways to end without a tail, each with its own note: gh fails and the first line of its
  // error is quoted, the log holds nothing but blanks, or the output exceeds the cap. The cut
  // output is not shown even in part, since its end, where the error usually stands, is what is
  // missing.
  fake.answer("run-view-1", "", "\x1b[1mHTTP 404\x1b[0m: job not found\nmore\n", 1);
  fake.answer("run-view-2", " \n\t\nbuild\tstep\t2024-05-01T10:20:30.1234567Z \n");
  fake.answer("run-view-3", std::string(300'000, 'z'));
  std::vector<github::PrAgentCheck> checks{failed("a", job_url(host, "1")), failed("b", job_url(host, "2")),
                                           failed("c", job_url(host, "3"))};
  github::attach_failure_logs(folder.path(), pr_repo(host), checks);
  EXPECT_EQ(checks[0].log_note, "The log is not available: HTTP 404: job not found");
  EXPECT_EQ(checks[1].log_note, "The failed steps logged nothing.");
  EXPECT_EQ(checks[2].log_note, "The log is too large to read here; open the check url.");
  for (const auto& c : checks) EXPECT_FALSE(c.log_tail) << c.name;
}

TEST_F(AttachLogsTest, ARunThatDoesNotStartGivesTheRunnersText) {
  base::TempDir empty;
  test_support::ScopedEnv path("PATH", empty.path().c_str());
  std::vector<github::PrAgentCheck> checks{failed("a", job_url(host, "1"))};
  github::attach_failure_logs(folder.path(), pr_repo(host), checks);
  // When gh cannot be started at all, the runner's own text is the note, without the "not
  // available" prefix used for a failed read.
  EXPECT_EQ(checks[0].log_note, "gh ist nicht installiert oder nicht im PATH gefunden.");
  EXPECT_FALSE(checks[0].log_tail);
}

}  // namespace
