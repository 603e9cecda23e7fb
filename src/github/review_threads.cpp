/*
 * Fetches a pull request's review threads and conversation with one `gh api graphql` run and cuts
 * them down to a bounded record for a model. read_review_threads runs the query and cleans the
 * output, then review_threads_from_answer picks the open threads and collects reviews and plain
 * comments, all shaped by agent_comment. Caps apply to bodies, to comments in a thread, to threads
 * and to the conversation; the thread and comment counts still tell what was left out.
 * comment_json and thread_json turn the records into JSON.
 */
#include "github/internal/review_threads.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "github/internal/agent_fields.h"

namespace github {
namespace {

using internal::member_at;

constexpr std::size_t kBodyChars = 600;
constexpr std::size_t kErrorChars = 300;
constexpr std::size_t kKeptThreadComments = 4;

// A static, because nodes_at returns a reference that must outlive the call.
const nlohmann::json& empty_array() {
  static const nlohmann::json empty = nlohmann::json::array();
  return empty;
}

// The array at `keys`, or an empty one.
const nlohmann::json& nodes_at(const nlohmann::json& value, std::initializer_list<std::string_view> keys) {
  const nlohmann::json* at = member_at(value, keys);
  return at && at->is_array() ? *at : empty_array();
}

bool has_text(const nlohmann::json& node) {
  return !base::trim_unicode_white_space(text_field(node, "body").value_or("")).empty();
}

}  // namespace

// Serves three kinds of node. The kind starts as "inline", and conversation_comments overwrites it
// for reviews and plain comments.
PrAgentComment agent_comment(const nlohmann::json& node) {
  PrAgentComment comment;
  comment.id = uint_field(node, "databaseId");
  comment.kind = "inline";
  comment.author = internal::author_login(node);
  comment.author_type = internal::nested_text_or(node, {"author", "__typename"}, "User");
  comment.author_association = internal::nonempty_lower(node, "authorAssociation").value_or("none");
  comment.url = text_field(node, "url").value_or("");
  auto body = clip_chars(text_field(node, "body").value_or(""), kBodyChars);
  comment.body = std::move(body.text);
  comment.truncated = body.clipped;
  return comment;
}

PrAgentThread agent_thread(const nlohmann::json& node) {
  PrAgentThread thread;
  thread.path = text_field(node, "path").value_or("");
  thread.line = uint_field(node, "line");
  // When `line` holds no number, the line the thread was first placed on is used; if both are
  // missing the thread has none.
  if (!thread.line) thread.line = uint_field(node, "originalLine");
  thread.outdated = bool_field(node, "isOutdated").value_or(false);
  const auto& comments = nodes_at(node, {"comments", "nodes"});
  const std::uint64_t n = comments.size();
  const nlohmann::json* box = member_at(node, {"comments"});
  // totalCount may exceed the nodes received, but it is never taken as less than n. That keeps the
  // unsigned subtraction for comments_omitted from wrapping.
  const std::uint64_t total = std::max(n, box ? uint_field(*box, "totalCount").value_or(n) : n);
  auto keep = [&](std::size_t i) { thread.comments.push_back(agent_comment(comments[i])); };
  if (n <= kKeptThreadComments) {
    for (std::size_t i = 0; i < n; ++i) keep(i);
  } else {
    // Keeps the opening comment and the last three. With 10 nodes and a totalCount of 25, indexes
    // 0, 7, 8 and 9 stay and 21 comments count as omitted. The 3 below is kKeptThreadComments less
    // the opening comment, so both must change together.
    keep(0);
    for (std::size_t i = n - 3; i < n; ++i) keep(i);
  }
  thread.comments_omitted = total - thread.comments.size();
  return thread;
}

std::vector<PrAgentComment> conversation_comments(const nlohmann::json& pull_request) {
  std::vector<PrAgentComment> all;
  for (const auto& review : nodes_at(pull_request, {"reviews", "nodes"})) {
    const auto state = text_field(review, "state");
    // Reviews in other states, such as approvals, are skipped even with a text, and so are reviews
    // whose body is blank.
    if (!state || (*state != "COMMENTED" && *state != "CHANGES_REQUESTED") || !has_text(review)) continue;
    auto comment = agent_comment(review);
    comment.kind = "review";
    comment.review_state = base::ascii_lower(*state);
    all.push_back(std::move(comment));
  }
  for (const auto& node : nodes_at(pull_request, {"comments", "nodes"})) {
    if (!has_text(node)) continue;
    auto comment = agent_comment(node);
    comment.kind = "comment";
    all.push_back(std::move(comment));
  }
  // Entries are dropped from the front. Reviews were added before the plain comments, so they go
  // first.
  if (all.size() > kMaxConversation) all.erase(all.begin(), all.end() - kMaxConversation);
  return all;
}

base::Result<ReviewThreads> review_threads_from_answer(const nlohmann::json& answer) {
  // GraphQL answers an error beside partial data; the error is what the model should hear.
  if (const auto* message = member_at(answer, {"errors"}); message && message->is_array() && !message->empty()) {
    // If the first error has no message text, reading goes on with whatever data came along.
    if (const auto text = text_field(message->front(), "message"))
      return base::fail(clip_chars(*text, kErrorChars).text);
  }
  const nlohmann::json* pull_request = member_at(answer, {"data", "repository", "pullRequest"});
  const nlohmann::json* threads_box = pull_request ? member_at(*pull_request, {"reviewThreads"}) : nullptr;
  if (!threads_box) return base::fail("the GraphQL answer has no review threads.");

  ReviewThreads result;
  const auto& nodes = nodes_at(*threads_box, {"nodes"});
  // Compares the nodes received, resolved ones included, with the total: 100 nodes of 130 make the
  // result incomplete. Without a totalCount the field keeps its default.
  if (const auto total = uint_field(*threads_box, "totalCount")) result.complete = nodes.size() >= *total;
  for (const auto& node : nodes) {
    // A missing flag is not equal to true, so such a thread counts as open.
    if (bool_field(node, "isResolved") == true) continue;
    // Counted before the cap is tested, so the number also covers open threads that are not
    // listed.
    ++result.open_thread_count;
    if (result.threads.size() < kMaxOpenThreads) result.threads.push_back(agent_thread(node));
  }
  result.conversation = conversation_comments(*pull_request);
  if (const auto* viewer = member_at(answer, {"data", "viewer"}))
    result.viewer_login = internal::nonempty_text(*viewer, "login");
  return result;
}

base::Result<ReviewThreads> read_review_threads(const std::filesystem::path& folder, const RepoRef& repo,
                                                std::uint64_t number) {
  // `-f` sends a value as plain text, so an owner or name made of digits stays a string. `-F`
  // converts, which makes the number an integer in the query's variables.
  auto run = run_gh(
      folder, {"api", "graphql", "--hostname", repo.host(), "-f", fmt::format("query={}", kReviewThreadsQuery), "-f",
               "owner=" + repo.owner(), "-f", "name=" + repo.name(), "-F", fmt::format("number={}", number)});
  if (!run) return base::fail(run.error());
  if (run->code != 0) return base::fail(first_line(strip_ansi(run->stderr_text)));
  // Colour codes inside the output would make the JSON unreadable.
  const std::string cleaned = strip_ansi(run->stdout_text);
  auto answer = parse_json(base::trim_unicode_white_space(cleaned));
  if (!answer) return base::fail(fmt::format("unreadable GraphQL answer: {}", answer.error()));
  return review_threads_from_answer(*answer);
}

// Absent optional values leave their key out instead of writing null. The ordered type keeps the
// keys in the order of assignment.
nlohmann::ordered_json comment_json(const PrAgentComment& comment) {
  nlohmann::ordered_json j;
  if (comment.id) j["id"] = *comment.id;
  j["kind"] = comment.kind;
  j["author"] = comment.author;
  j["authorType"] = comment.author_type;
  j["authorAssociation"] = comment.author_association;
  if (comment.review_state) j["reviewState"] = *comment.review_state;
  j["url"] = comment.url;
  j["body"] = comment.body;
  j["truncated"] = comment.truncated;
  return j;
}

nlohmann::ordered_json thread_json(const PrAgentThread& thread) {
  nlohmann::ordered_json j;
  j["path"] = thread.path;
  if (thread.line) j["line"] = *thread.line;
  j["outdated"] = thread.outdated;
  nlohmann::ordered_json comments = nlohmann::ordered_json::array();
  for (const auto& c : thread.comments) comments.push_back(comment_json(c));
  j["comments"] = std::move(comments);
  j["commentsOmitted"] = thread.comments_omitted;
  return j;
}

}  // namespace github
