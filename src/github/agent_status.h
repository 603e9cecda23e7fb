#pragma once
// The pull request of a project's checked-out branch as the assistant reads it: headline data,
// CI checks with the failed jobs' last log lines, open review threads and the recent conversation.
// Whatever cannot be read is a state word with an English sentence for the model, not an error;
// only the choice of folder fails the call.
//
// Thread-safety: stateless; pr_agent_status_inner blocks its caller (call it on the blocking pool).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "github/internal/checks.h"
#include "github/internal/review_threads.h"
#include "workspace_access/access_state.h"

namespace github {

inline constexpr std::size_t kMaxAgentChecks = 40;

struct PrAgentPullRequest {
  std::uint64_t number = 0;
  std::string url;
  std::string title;
  std::string author;
  std::string state;
  bool draft = false;
  std::string mergeable;
  std::optional<std::string> merge_state;
  std::optional<std::string> review_decision;
  std::optional<std::string> base_ref_name;
  std::optional<std::string> head_ref_name;
};

struct PrAgentStatus {
  std::string state;
  std::filesystem::path folder;
  std::optional<std::string> message;  // exactly when state is not "ok"
  std::optional<PrAgentPullRequest> pull_request;
  std::vector<PrAgentCheck> checks;
  std::uint64_t checks_omitted = 0;
  std::vector<PrAgentThread> review_threads;
  std::uint64_t open_thread_count = 0;
  bool review_threads_complete = true;
  std::vector<PrAgentComment> conversation;
  std::optional<std::string> viewer_login;
  std::vector<std::string> notes;

  // Every state but "ok": nothing read, so nothing is missing from the threads either.
  [[nodiscard]] static PrAgentStatus without_pr(std::string_view state, std::filesystem::path folder,
                                                std::string message);
};

// The folder gh runs in: the given one inside the Code scope, else the one shared root, else the
// one shared root holding ".git".
[[nodiscard]] base::Result<std::filesystem::path> agent_status_folder(const workspace_access::ZorivuState& state,
                                                                      const std::optional<std::string>& folder);
// The pull-request view's object, which holds a number.
[[nodiscard]] PrAgentPullRequest agent_pull_request(const nlohmann::json& view, std::uint64_t number);
// The answer for a view that exited non-zero with `error_output`.
[[nodiscard]] PrAgentStatus failed_view_status(const std::filesystem::path& folder, std::string_view error_output);
// The status read by gh in `folder`.
[[nodiscard]] PrAgentStatus pr_agent_status_in(const std::filesystem::path& folder);
// The command body.
[[nodiscard]] base::Result<PrAgentStatus> pr_agent_status_inner(const workspace_access::ZorivuState& state,
                                                                const std::optional<std::string>& folder);

// The record with its keys in order, optional ones left out.
[[nodiscard]] std::string status_json(const PrAgentStatus& status);

}  // namespace github
