#pragma once
// A pull request's unresolved review threads and its recent conversation as the assistant reads
// them: one GraphQL query through gh, shaped into a few short records.
//
// Thread-safety: stateless; read_review_threads blocks its caller (call it on the blocking pool).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "github/internal/gh.h"

namespace github {

// Sent byte for byte: GitHub bounds what it answers by these counts.
inline constexpr std::string_view kReviewThreadsQuery =
    "query($owner:String!,$name:String!,$number:Int!){viewer{login} "
    "repository(owner:$owner,name:$name){pullRequest(number:$number){reviewThreads(first:100){totalCount "
    "nodes{isResolved isOutdated path line originalLine comments(first:50){totalCount nodes{databaseId "
    "author{__typename login} authorAssociation body url}}}} reviews(last:30){nodes{databaseId state "
    "author{__typename login} authorAssociation body url}} comments(last:30){nodes{databaseId "
    "author{__typename login} authorAssociation body url}}}}}";

inline constexpr std::size_t kMaxOpenThreads = 15;
inline constexpr std::size_t kMaxConversation = 20;

struct PrAgentComment {
  std::optional<std::uint64_t> id;
  std::string kind;  // "inline", "review" or "comment"
  std::string author;
  std::string author_type;
  std::string author_association;
  std::optional<std::string> review_state;  // reviews only
  std::string url;
  std::string body;
  bool truncated = false;
};

struct PrAgentThread {
  std::string path;
  std::optional<std::uint64_t> line;
  bool outdated = false;
  std::vector<PrAgentComment> comments;
  std::uint64_t comments_omitted = 0;
};

struct ReviewThreads {
  std::vector<PrAgentThread> threads;
  std::vector<PrAgentComment> conversation;
  std::optional<std::string> viewer_login;
  std::uint64_t open_thread_count = 0;
  bool complete = true;  // the fetched threads are all of the pull request's
};

// One comment node, as an "inline" comment.
[[nodiscard]] PrAgentComment agent_comment(const nlohmann::json& node);
// One thread node with its first comment and its last three.
[[nodiscard]] PrAgentThread agent_thread(const nlohmann::json& node);
// The pull request's reviews with text that comment or ask for changes, then its discussion
// comments with text; the last 20.
[[nodiscard]] std::vector<PrAgentComment> conversation_comments(const nlohmann::json& pull_request);

// The query's parsed answer shaped, or why it carries nothing to shape.
[[nodiscard]] base::Result<ReviewThreads> review_threads_from_answer(const nlohmann::json& answer);
// The query run in `folder`; an error is a short text for a note.
[[nodiscard]] base::Result<ReviewThreads> read_review_threads(const std::filesystem::path& folder, const RepoRef& repo,
                                                              std::uint64_t number);

[[nodiscard]] nlohmann::ordered_json comment_json(const PrAgentComment& comment);
[[nodiscard]] nlohmann::ordered_json thread_json(const PrAgentThread& thread);

}  // namespace github
