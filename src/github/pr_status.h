#pragma once
// The pull request of the branch checked out in a project folder, from one `gh pr view` run there,
// with one CI word rolled up from its checks. A branch without a pull request (or a repository
// without remotes) is no failure: the answer is empty.
//
// Thread-safety: stateless; pr_status_inner blocks on gh (call it on the blocking pool).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "git/captured_run.h"
#include "workspace_access/access_state.h"

namespace github {

struct GhPullRequest {
  std::uint64_t number = 0;
  std::string title;
  std::string url;
  std::string state;  // "open", "draft", "merged" or "closed"
  std::string ci;     // "failure", "pending", "success" or "none"
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  std::optional<std::string> base_ref_name;
};

struct GhError {
  std::string code;  // "ghUnavailable" or "ghFailed"
  std::string message;
};

using PrStatus = std::expected<std::optional<GhPullRequest>, GhError>;

inline constexpr std::string_view kPrViewFields =
    "number,title,url,state,isDraft,additions,deletions,baseRefName,statusCheckRollup";

[[nodiscard]] PrStatus pr_status_inner(const workspace_access::ZorivuState& state, std::string_view cwd);

// What one finished `gh pr view` run says.
[[nodiscard]] PrStatus pr_status_from_run(const git::GitRun& run);

// One word for a whole statusCheckRollup value: any failure, else any pending, else any success.
[[nodiscard]] std::string_view ci_rollup(const nlohmann::json& rollup);

// The records as JSON text, keys in their fixed order.
[[nodiscard]] std::string pull_request_json(const GhPullRequest& pr);
[[nodiscard]] std::string gh_error_json(const GhError& error);

}  // namespace github
