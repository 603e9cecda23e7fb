#include "github/internal/review_threads.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/github/agent_fake_gh.h"

namespace {

using nlohmann::json;

json comment_node(int id) {
  return {{"databaseId", id},
          {"author", {{"__typename", "Bot"}, {"login", "rev"}}},
          {"authorAssociation", "MEMBER"},
          {"body", "c" + std::to_string(id)},
          {"url", "https://h/c/" + std::to_string(id)}};
}

json thread_node(int comments, json total) {
  json nodes = json::array();
  for (int i = 1; i <= comments; ++i) nodes.push_back(comment_node(i));
  json box = {{"nodes", nodes}};
  if (!total.is_null()) box["totalCount"] = total;
  return {{"isResolved", false}, {"path", "src/a.cc"}, {"line", 3}, {"comments", box}};
}

std::vector<std::uint64_t> ids_of(const std::vector<github::PrAgentComment>& comments) {
  std::vector<std::uint64_t> ids;
  for (const auto& c : comments) ids.push_back(c.id.value_or(0));
  return ids;
}

json answer_with(json threads, json reviews = json::array(), json comments = json::array()) {
  return {
      {"data",
       {{"viewer", {{"login", "me"}}},
        {"repository",
         {{"pullRequest",
           {{"reviewThreads", threads}, {"reviews", {{"nodes", reviews}}}, {"comments", {{"nodes", comments}}}}}}}}}};
}

TEST(AgentThreadTest, KeepsTheFirstCommentAndTheLastThree) {
  struct Case {
    int nodes;
    json total;
    std::vector<std::uint64_t> kept;
    std::uint64_t omitted;
  };
  const Case cases[] = {
      {7, 7, {1, 5, 6, 7}, 3}, {50, 80, {1, 48, 49, 50}, 76},
      {4, 4, {1, 2, 3, 4}, 0}, {5, nullptr, {1, 3, 4, 5}, 1},
      {3, 2, {1, 2, 3}, 0},    {2, -4, {1, 2}, 0},
      {0, 9, {}, 9},
  };
  for (const auto& c : cases) {
    const auto thread = github::agent_thread(thread_node(c.nodes, c.total));
    EXPECT_EQ(ids_of(thread.comments), c.kept) << c.nodes << " of " << c.total;
    EXPECT_EQ(thread.comments_omitted, c.omitted) << c.nodes << " of " << c.total;
    for (const auto& comment : thread.comments) EXPECT_EQ(comment.kind, "inline");
  }
}

TEST(AgentThreadTest, LineFallsBackToTheOriginalLine) {
  struct Case {
    const char* node;
    std::optional<std::uint64_t> line;
  };
  const Case cases[] = {
      {R"({"line":null,"originalLine":12})", 12},
      {R"({"line":-1,"originalLine":4})", 4},
      {R"({"line":7,"originalLine":12})", 7},
      {R"({"line":1.5})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(github::agent_thread(json::parse(c.node)).line, c.line) << c.node;
}

TEST(AgentThreadTest, RecordKeysComeInTheirOrder) {
  const json node = json::parse(R"({"path":"a.cc","isOutdated":true,"originalLine":2,
    "comments":{"totalCount":1,"nodes":[{"databaseId":5,"author":null,"body":"b","url":"u"}]}})");
  EXPECT_EQ(github::thread_json(github::agent_thread(node)).dump(),
            R"({"path":"a.cc","line":2,"outdated":true,"comments":[{"id":5,"kind":"inline","author":"ghost",)"
            R"("authorType":"User","authorAssociation":"none","url":"u","body":"b","truncated":false}],)"
            R"("commentsOmitted":0})");
  EXPECT_EQ(github::thread_json(github::agent_thread(json::object())).dump(),
            R"({"path":"","outdated":false,"comments":[],"commentsOmitted":0})");
}

TEST(AgentCommentTest, MissingAndMistypedFieldsTakeTheirDefaults) {
  struct Case {
    const char* node;
    const char* comment;
  };
  const Case cases[] = {
      {R"({})",
       R"({"kind":"inline","author":"ghost","authorType":"User","authorAssociation":"none","url":"","body":"","truncated":false})"},
      {R"({"databaseId":-3,"author":{"login":"","__typename":""},"authorAssociation":"","url":5,"body":null})",
       R"({"kind":"inline","author":"ghost","authorType":"User","authorAssociation":"none","url":"","body":"","truncated":false})"},
      {R"({"databaseId":9,"author":{"login":"ann","__typename":"Bot"},"authorAssociation":"FIRST_TIME_CONTRIBUTOR","url":"u","body":"hi"})",
       R"({"id":9,"kind":"inline","author":"ann","authorType":"Bot","authorAssociation":"first_time_contributor","url":"u","body":"hi","truncated":false})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(github::comment_json(github::agent_comment(json::parse(c.node))).dump(), c.comment) << c.node;
}

TEST(AgentCommentTest, BodiesAreClippedTo600Characters) {
  const auto at_limit = github::agent_comment({{"body", std::string(600, 'b')}});
  EXPECT_EQ(at_limit.body, std::string(600, 'b'));
  EXPECT_FALSE(at_limit.truncated);
  const auto longer = github::agent_comment({{"body", std::string(300, 'b') + std::string(301, 'x')}});
  EXPECT_EQ(longer.body, std::string(300, 'b') + std::string(300, 'x') + "…");
  EXPECT_TRUE(longer.truncated);
}

TEST(ConversationTest, ReviewsThatCommentWithTextThenComments) {
  const json pr = json::parse(R"({
    "reviews":{"nodes":[
      {"databaseId":1,"state":"APPROVED","body":"looks good"},
      {"databaseId":2,"state":"COMMENTED","body":"  \n "},
      {"databaseId":3,"state":"CHANGES_REQUESTED","body":"please fix"},
      {"databaseId":4,"state":"commented","body":"lower case"},
      {"databaseId":5,"state":"COMMENTED","body":"a note"}]},
    "comments":{"nodes":[
      {"databaseId":6,"body":"first"},
      {"databaseId":7,"body":"\t"},
      {"databaseId":8,"body":"second"}]}})");
  const auto conversation = github::conversation_comments(pr);
  EXPECT_EQ(ids_of(conversation), (std::vector<std::uint64_t>{3, 5, 6, 8}));
  ASSERT_EQ(conversation.size(), 4u);
  EXPECT_EQ(conversation[0].kind, "review");
  EXPECT_EQ(conversation[0].review_state, "changes_requested");
  EXPECT_EQ(conversation[1].review_state, "commented");
  EXPECT_EQ(conversation[2].kind, "comment");
  EXPECT_FALSE(conversation[2].review_state);
  EXPECT_EQ(github::comment_json(conversation[0]).dump(),
            R"({"id":3,"kind":"review","author":"ghost","authorType":"User","authorAssociation":"none",)"
            R"("reviewState":"changes_requested","url":"","body":"please fix","truncated":false})");
}

TEST(ConversationTest, OnlyTheLastTwentyEntries) {
  json reviews = json::array(), comments = json::array();
  for (int i = 1; i <= 3; ++i) reviews.push_back({{"databaseId", i}, {"state", "COMMENTED"}, {"body", "r"}});
  for (int i = 101; i <= 125; ++i) comments.push_back({{"databaseId", i}, {"body", "c"}});
  const auto conversation =
      github::conversation_comments({{"reviews", {{"nodes", reviews}}}, {"comments", {{"nodes", comments}}}});
  ASSERT_EQ(conversation.size(), 20u);
  EXPECT_EQ(conversation.front().id, 106u);
  EXPECT_EQ(conversation.back().id, 125u);

  comments.erase(comments.begin(), comments.begin() + 8);  // 3 reviews and 17 comments
  const auto exact =
      github::conversation_comments({{"reviews", {{"nodes", reviews}}}, {"comments", {{"nodes", comments}}}});
  ASSERT_EQ(exact.size(), 20u);
  EXPECT_EQ(exact.front().kind, "review");
  EXPECT_TRUE(github::conversation_comments(json::object()).empty());
}

TEST(ReviewThreadsAnswerTest, CountsOpenThreadsAmongTheFetchedOnes) {
  json nodes = json::array();
  for (int i = 0; i < 100; ++i) {
    json node = {{"path", "f" + std::to_string(i)}};
    if (i % 5 == 0)
      node["isResolved"] = false;  // 20 open ones among resolved ones
    else if (i == 1)
      node["isResolved"] = "true";  // not the boolean: open
    else
      node["isResolved"] = true;
    nodes.push_back(node);
  }
  auto shaped = github::review_threads_from_answer(answer_with({{"totalCount", 120}, {"nodes", nodes}}));
  ASSERT_TRUE(shaped) << shaped.error();
  EXPECT_FALSE(shaped->complete);
  EXPECT_EQ(shaped->open_thread_count, 21u);
  ASSERT_EQ(shaped->threads.size(), 15u);
  EXPECT_EQ(shaped->threads[0].path, "f0");
  EXPECT_EQ(shaped->threads[1].path, "f1");
  EXPECT_EQ(shaped->threads[14].path, "f65");
  EXPECT_EQ(shaped->viewer_login, "me");

  struct Case {
    json threads;
    bool complete;
    std::uint64_t open;
  };
  const Case cases[] = {
      {{{"nodes", {json::object(), {{"isResolved", true}}}}}, true, 1},
      {{{"totalCount", 2}, {"nodes", {json::object(), json::object()}}}, true, 2},
      {{{"totalCount", 3}, {"nodes", {json::object(), json::object()}}}, false, 2},
      {{{"totalCount", "3"}, {"nodes", {json::object()}}}, true, 1},
      {{{"totalCount", 4}, {"nodes", "none"}}, false, 0},
      {json::object(), true, 0},
  };
  for (const auto& c : cases) {
    auto got = github::review_threads_from_answer(answer_with(c.threads));
    ASSERT_TRUE(got) << c.threads;
    EXPECT_EQ(got->complete, c.complete) << c.threads;
    EXPECT_EQ(got->open_thread_count, c.open) << c.threads;
  }
}

TEST(ReviewThreadsAnswerTest, ErrorsAndMissingThreadsFailTheRead) {
  json with_error = answer_with(json::object());
  with_error["errors"] = json::array({json{{"message", std::string(301, 'e')}}});
  EXPECT_EQ(github::review_threads_from_answer(with_error).error(), std::string(300, 'e') + "…");

  struct Case {
    const char* answer;
    const char* error;
  };
  const Case cases[] = {
      {R"({"errors":[{"message":"Could not resolve to a PullRequest with the number of 9."}],"data":null})",
       "Could not resolve to a PullRequest with the number of 9."},
      {R"({"data":{"repository":{"pullRequest":null}}})", "the GraphQL answer has no review threads."},
      {R"({"data":{"repository":{"pullRequest":{"reviews":{}}}}})", "the GraphQL answer has no review threads."},
      {R"({"errors":[{"code":1}],"data":{}})", "the GraphQL answer has no review threads."},
      {R"([1,2])", "the GraphQL answer has no review threads."},
  };
  for (const auto& c : cases) {
    auto got = github::review_threads_from_answer(json::parse(c.answer));
    ASSERT_FALSE(got) << c.answer;
    EXPECT_EQ(got.error(), c.error) << c.answer;
  }
  json no_viewer = answer_with(json::object());
  no_viewer["data"]["viewer"]["login"] = "";
  EXPECT_FALSE(github::review_threads_from_answer(no_viewer)->viewer_login);
}

class ReadReviewThreadsTest : public ::testing::Test {
 protected:
  github_test::FakeGh fake;
  base::TempDir folder;
};

TEST_F(ReadReviewThreadsTest, RunsOneQueryWithTheTwelveArguments) {
  fake.answer("api-graphql",
              "\x1b[0m" + answer_with({{"totalCount", 1}, {"nodes", {thread_node(1, 1)}}}).dump() + "\n\n");
  auto repo = github::RepoRef::make("GHE.Example.Test", "octo", "cat.js");
  ASSERT_TRUE(repo);
  auto got = github::read_review_threads(folder.path(), *repo, 42);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->threads.size(), 1u);
  EXPECT_TRUE(got->complete);
  const std::string query =
      "query=query($owner:String!,$name:String!,$number:Int!){viewer{login} repository(owner:$owner,name:$name)"
      "{pullRequest(number:$number){reviewThreads(first:100){totalCount nodes{isResolved isOutdated path line "
      "originalLine comments(first:50){totalCount nodes{databaseId author{__typename login} authorAssociation body "
      "url}}}} reviews(last:30){nodes{databaseId state author{__typename login} authorAssociation body url}} "
      "comments(last:30){nodes{databaseId author{__typename login} authorAssociation body url}}}}}";
  EXPECT_EQ(fake.runs(),
            (std::vector<std::vector<std::string>>{{"api", "graphql", "--hostname", "ghe.example.test", "-f", query,
                                                    "-f", "owner=octo", "-f", "name=cat.js", "-F", "number=42"}}));
}

TEST_F(ReadReviewThreadsTest, FailuresOfTheRunAreShortTexts) {
  auto repo = *github::RepoRef::make("github.com", "o", "r");
  fake.answer("api-graphql", "", "\n  \x1b[31mHTTP 502\x1b[0m: Bad Gateway  \r\nretry later\n", 1);
  EXPECT_EQ(github::read_review_threads(folder.path(), repo, 1).error(), "HTTP 502: Bad Gateway");

  github_test::FakeGh other;
  other.answer("api-graphql", "{\"data\":");
  const auto unreadable = github::read_review_threads(folder.path(), repo, 1);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("unreadable GraphQL answer: ")) << unreadable.error();
  EXPECT_GT(unreadable.error().size(), std::string_view("unreadable GraphQL answer: ").size());
}

}  // namespace
