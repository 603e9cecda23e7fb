#pragma once
// A pull request's CI checks as the assistant reads them: the roll-up of gh's pull-request view
// turned into one record per check, failures first, and the last lines of the failed steps' logs
// of up to three failed jobs of the repository's own workflow runs.
//
// Thread-safety: stateless; the log reads block their caller (call it on the blocking pool).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "github/internal/gh.h"

namespace github {

inline constexpr std::size_t kMaxLogReads = 3;
inline constexpr std::size_t kLogTailLines = 30;

struct PrAgentCheck {
  std::string name;
  std::optional<std::string> workflow;
  std::string status;
  std::optional<std::string> conclusion;
  std::string verdict;
  std::optional<std::string> url;
  // Never both: the lines when a log was read and had some, else why none are shown.
  std::optional<std::vector<std::string>> log_tail;
  std::optional<std::string> log_note;
};

// One roll-up entry, without log fields.
[[nodiscard]] PrAgentCheck agent_check(const nlohmann::json& entry);
// The roll-up (null when the view had none) as checks, sorted stably failures, pending, success,
// the rest.
[[nodiscard]] std::vector<PrAgentCheck> parse_agent_checks(const nlohmann::json* rollup);

// A failed job of a workflow run: "https://HOST/OWNER/NAME/actions/runs/RUN/job/ID…".
struct JobRef {
  RepoRef repo;
  std::uint64_t id = 0;
};
[[nodiscard]] std::optional<JobRef> job_ref_from_url(std::string_view url);
// What follows "-R": "owner/name" on the public host, else "host/owner/name".
[[nodiscard]] std::string repo_argument(const RepoRef& repo);

// Reads the logs of the first three failed checks whose job lies on the pull request's own host
// (gh would hand that host the user's token) and sets their log fields. With no pull-request
// repository nothing is read. Never fails: a failed read becomes the check's note.
void attach_failure_logs(const std::filesystem::path& folder, const std::optional<RepoRef>& pull_request_repo,
                         std::vector<PrAgentCheck>& checks);

// The message of one line of gh's job log: the last of up to three tab-separated fields, without
// a leading byte-order mark, a leading timestamp or trailing white space.
[[nodiscard]] std::string log_line_text(std::string_view line);

// The record with its keys in order, optional ones left out.
[[nodiscard]] nlohmann::ordered_json check_json(const PrAgentCheck& check);

}  // namespace github
