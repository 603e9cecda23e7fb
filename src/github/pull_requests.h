#pragma once
// The coding workspace's list of the user's open pull requests: the ones they opened and the ones
// awaiting their review, from two `gh pr list` runs in the project folder, merged into one list
// with the reason each row is there, newest update first. gh's problems are answers with a state
// word; only folder errors fail the call.
//
// Thread-safety: stateless; pull_requests_inner blocks for up to two gh runs (blocking pool).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "workspace_access/access_state.h"

namespace github {

inline constexpr std::uint64_t kListTimeLimitSecs = 60;
inline constexpr std::size_t kMessageChars = 500;

struct RawAuthor {
  std::string login;
};

// What a row copies from gh's entry unchanged.
struct PullRequestBasics {
  std::uint64_t number = 0;
  std::string title;
  std::string url;  // a row's identity
  bool is_draft = false;
  std::string head_ref_name;
  std::string updated_at;  // as gh writes it; the sort key
};

// One element of gh's JSON array; a missing field (or one of another type) takes its default.
struct RawPullRequest : PullRequestBasics {
  std::optional<RawAuthor> author;
  std::optional<std::string> review_decision;
};

struct PullRequestRow : PullRequestBasics {
  std::string author_login;
  std::string review_decision;
  std::string repository;
  std::vector<std::string> reasons;  // "authored", "reviewRequested"; each at most once
};

struct WorkspacePullRequests {
  std::string folder_path;
  std::string state;  // "ok", "ghMissing", "notAuthenticated", "notARepository", "noRemote", "failed"
  std::optional<std::string> message;
  std::vector<PullRequestRow> pull_requests;
};

// Why one list run gave no list: the state word and, for "failed", the message.
struct ListFailure {
  std::string state;
  std::optional<std::string> message;
  friend bool operator==(const ListFailure&, const ListFailure&) = default;
};

using ListResult = std::expected<std::vector<RawPullRequest>, ListFailure>;

// One `gh pr list` run in `folder` with the filter flag and value, bounded by `time_limit_secs`.
[[nodiscard]] ListResult list_pull_requests(const std::filesystem::path& folder, std::string_view filter_flag,
                                            std::string_view filter_value,
                                            std::uint64_t time_limit_secs = kListTimeLimitSecs);

// The failure of a run that did not exit 0, from its error output.
[[nodiscard]] ListFailure failure_of_error_output(std::string_view stderr_text);
// gh's standard output of a successful run as pull requests, in gh's order.
[[nodiscard]] ListResult parse_pull_requests(std::string_view stdout_text);

// Trimmed, then at most kMessageChars characters (no ellipsis).
[[nodiscard]] std::string clip(std::string_view text);
// "OWNER/NAME" from the two pieces before the first "pull" piece of the address, when there are two.
[[nodiscard]] std::string repository_of(std::string_view url);
// One row per url (the first entry wins, later ones add their reason), newest `updatedAt` first,
// ties in the order of first appearance.
[[nodiscard]] std::vector<PullRequestRow> merge(const std::vector<RawPullRequest>& authored,
                                                const std::vector<RawPullRequest>& review_requested);

// The command body: the folder resolved in the code scope, then both runs.
[[nodiscard]] base::Result<WorkspacePullRequests> pull_requests_inner(
    const workspace_access::ZorivuState& state, std::string_view cwd,
    std::uint64_t time_limit_secs = kListTimeLimitSecs);

// The answer as JSON text, keys in the record's order.
[[nodiscard]] std::string to_json(const WorkspacePullRequests& answer);

}  // namespace github
