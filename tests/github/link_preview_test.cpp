// Link previews: the reference checks in their order, what a finished `gh api` run turns into,
// the run itself against a recording gh, and the command's answers.
#include "github/link_preview.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "support/github/recorded_gh.h"

namespace {

namespace fs = std::filesystem;
using github_test::finished;
using nlohmann::json;

// Flattens the endpoint or its error into one string, so a single comparison per row covers both
// outcomes. The "error " prefix keeps a refusal from passing as an endpoint, since the accepted
// rows start with "repos/".
std::string endpoint_or_error(std::string_view owner, std::string_view repo, std::string_view kind,
                              std::uint64_t number) {
  auto endpoint = github::link_preview_endpoint(owner, repo, kind, number);
  return endpoint ? *endpoint : "error " + endpoint.error();
}

TEST(LinkPreviewEndpointTest, ChecksTheReferenceThenTheNumberThenTheKind) {
  // The strings are owned here because the length rows build theirs at run time, which a pointer
  // or view would not keep alive.
  struct Case {
    std::string owner, repo, kind;
    std::uint64_t number;
    std::string answer;
  };
  const std::string bad_ref = "error Ungültiger GitHub-Verweis.";
  const std::string bad_number = "error Ungültige Nummer.";
  const std::string bad_kind = "error Unbekannte Art des Verweises.";
  // The length and number limits are tested on both sides: an owner of 39 characters passes and 40
  // fails, a repository name of 100 passes and 101 fails, number 1'000'000'000 passes and one more
  // fails. Kinds match exactly and in lower case, and the singular kind becomes a plural path
  // segment, so "pull" with 42 gives "repos/o/r/pulls/42" while "issues" is refused.
  const Case cases[] = {
      {"-abc", "r", "pull", 1, bad_ref},
      {"abc-", "r", "pull", 1, bad_ref},
      {"", "r", "pull", 1, bad_ref},
      {std::string(40, 'o'), "r", "pull", 1, bad_ref},
      {"o", "..", "pull", 1, bad_ref},
      {"o", "a/b", "pull", 1, bad_ref},
      {"o", std::string(101, 'r'), "pull", 1, bad_ref},
      {"-abc", "r", "pr", 0, bad_ref},  // the reference is checked first
      {"o", "r", "pr", 0, bad_number},  // then the number
      {"o", "r", "pull", 0, bad_number},
      {"o", "r", "pull", 1'000'000'001, bad_number},
      {"o", "r", "Issue", 1, bad_kind},
      {"o", "r", "issues", 1, bad_kind},
      {"o", "r", "pr", 1, bad_kind},
      {"o", "r", "pull", 42, "repos/o/r/pulls/42"},
      {"a-b", ".github", "issue", 1'000'000'000, "repos/a-b/.github/issues/1000000000"},
      {std::string(39, 'o'), std::string(100, 'r'), "issue", 1,
       "repos/" + std::string(39, 'o') + "/" + std::string(100, 'r') + "/issues/1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(endpoint_or_error(c.owner, c.repo, c.kind, c.number), c.answer)
        << c.owner << " " << c.repo << " " << c.kind << " " << c.number;
}

TEST(LinkPreviewRunTest, AFailedRunIsSortedIntoAStateWithoutItem) {
  struct Case {
    git::GitRun run;
    const char* answer;
  };
  // A run that exits with 0 but whose output was cut: the title string is never closed and the
  // marker follows on a line of its own. The flag is set by hand to match that text.
  git::GitRun cut =
      finished(0, R"({"number":1,"title":")" + std::string(50, 'x') + "\n" + std::string(git::kCutMarker));
  cut.truncated = true;
  // A failed run is sorted by its error text, and 403 counts as notFound just like 404. Without an
  // exit code the run fails even though its output is a valid answer. With exit code 0 the output
  // must still be an object with a non-negative number, so the one-element array fails although
  // its element would do.
  const Case cases[] = {
      {finished(1, "", "gh: Not Found (HTTP 404)\nHTTP 404: Not Found\n"), R"({"state":"notFound","item":null})"},
      {finished(1, "", "\x1b[31mHTTP 403: Resource not accessible by integration\x1b[0m"),
       R"({"state":"notFound","item":null})"},
      {finished(1, "", "HTTP 401: Bad credentials"), R"({"state":"notAuthenticated","item":null})"},
      {finished(4, "", "To get started with GitHub CLI, please run:  gh auth login"),
       R"({"state":"notAuthenticated","item":null})"},
      {finished(1, "", "timeout"), R"({"state":"failed","item":null})"},
      {finished(std::nullopt, R"({"number":1})", ""), R"({"state":"failed","item":null})"},
      {finished(0, "not json"), R"({"state":"failed","item":null})"},
      {cut, R"({"state":"failed","item":null})"},
      {finished(0, R"({"title":"t"})"), R"({"state":"failed","item":null})"},
      {finished(0, R"({"number":-4})"), R"({"state":"failed","item":null})"},
      {finished(0, R"([{"number":4}])"), R"({"state":"failed","item":null})"},
  };
  // Comparing the written JSON checks the state word and also that the item is present as an
  // explicit null rather than left out.
  for (const auto& c : cases)
    EXPECT_EQ(github::link_preview_json(github::link_preview_from_run(c.run)), c.answer) << c.run.stderr_text;
}

// The answers are compared as text, not as parsed JSON, so a changed key order or an empty string
// in place of null fails the test.
TEST(LinkPreviewRunTest, TheItemIsFilledFieldByFieldInItsKeyOrder) {
  struct Case {
    const char* out;
    const char* answer;
  };
  // Counts are held to the unsigned 32-bit range: 5000000000 comments become 4294967295, while -1
  // and 2.5 become 0. An empty closed_at turns into null like a missing one, but a null
  // state_reason turns into an empty string. The last input is an ordinary literal because a raw
  // string would keep \x1b as four plain characters instead of the escape byte.
  const Case cases[] = {
      // A pull request with every field.
      {R"({"number":42,"title":"Fix it","html_url":"https://github.com/o/r/pull/42","state":"closed",
           "state_reason":null,"draft":true,"merged":true,"user":{"login":"mona","avatar_url":"https://a/m.png"},
           "updated_at":"2026-01-02T03:04:05Z","closed_at":"2026-01-02T03:04:05Z","merged_at":"2026-01-02T03:04:04Z",
           "additions":12,"deletions":3,"changed_files":2,"comments":5000000000})",
       R"({"state":"ok","item":{"number":42,"title":"Fix it","url":"https://github.com/o/r/pull/42","state":"closed",)"
       R"("stateReason":"","draft":true,"merged":true,"authorLogin":"mona","authorAvatarUrl":"https://a/m.png",)"
       R"("updatedAt":"2026-01-02T03:04:05Z","closedAt":"2026-01-02T03:04:05Z","mergedAt":"2026-01-02T03:04:04Z",)"
       R"("additions":12,"deletions":3,"changedFiles":2,"comments":4294967295}})"},
      // An issue: the pull-request fields take their defaults.
      {R"({"number":7,"title":"Bug","html_url":"https://github.com/o/r/issues/7","state":"open",
           "state_reason":"reopened","user":null,"updated_at":"u","closed_at":"","comments":3})",
       R"({"state":"ok","item":{"number":7,"title":"Bug","url":"https://github.com/o/r/issues/7","state":"open",)"
       R"("stateReason":"reopened","draft":false,"merged":false,"authorLogin":"","authorAvatarUrl":"",)"
       R"("updatedAt":"u","closedAt":null,"mergedAt":null,"additions":0,"deletions":0,"changedFiles":0,"comments":3}})"},
      // Fields of other types take their defaults; colour sequences around the answer go first.
      {"\x1b[1;32m\n {\"number\":1,\"title\":5,\"draft\":\"yes\",\"user\":{\"login\":3},\"closed_at\":null,"
       "\"merged_at\":7,\"additions\":-1,\"comments\":2.5}\x1b[0m\n",
       R"({"state":"ok","item":{"number":1,"title":"","url":"","state":"","stateReason":"","draft":false,"merged":false,)"
       R"("authorLogin":"","authorAvatarUrl":"","updatedAt":"","closedAt":null,"mergedAt":null,"additions":0,)"
       R"("deletions":0,"changedFiles":0,"comments":0}})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(github::link_preview_json(github::link_preview_from_run(finished(0, c.out))), c.answer) << c.out;
}

}  // namespace
