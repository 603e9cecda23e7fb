/*
 * Turns gh's check rollup into a list sorted worst first and adds the last log lines of failed
 * Actions jobs. parse_agent_checks builds the records; attach_failure_logs then walks them in the
 * order given, so that order decides which logs are fetched before the read limit is reached. A
 * job is found by taking the check's URL apart, and its log is cleaned line by line through
 * log_line_text. check_json writes a finished record.
 */
#include "github/internal/checks.h"

#include <algorithm>
#include <charconv>
#include <ranges>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/utf8.h"
#include "github/internal/agent_fields.h"

namespace github {
namespace {

using internal::nonempty_lower;
using internal::nonempty_text;

constexpr std::size_t kNameChars = 200;
constexpr std::size_t kLogLineChars = 300;
constexpr std::string_view kHttps = "https://";

// Lower ranks sort first; an unknown verdict such as "none" goes last.
int verdict_rank(std::string_view verdict) {
  if (verdict == "failure") return 0;
  if (verdict == "pending") return 1;
  if (verdict == "success") return 2;
  return 3;
}

// Every piece between separators, empty ones included.
std::vector<std::string_view> split_all(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  // Empty pieces keep the positions fixed, which job_ref_from_url relies on: `a//b` gives three
  // pieces. An empty text gives none at all.
  for (auto piece : std::views::split(text, sep)) pieces.emplace_back(piece.begin(), piece.end());
  return pieces;
}

// Digits only after one optional "+", within 64 bits, not 0.
std::optional<std::uint64_t> job_id(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // A number above 64 bits, such as 18446744073709551616, is reported through `ec` and refused
  // instead of wrapping.
  if (ec != std::errc{} || end != text.data() + text.size() || id == 0) return std::nullopt;
  return id;
}

// Sets exactly one of log_tail and log_note, so a reader finds either lines or the reason for
// their absence.
void set_log_fields(PrAgentCheck& check, const base::Result<git::GitRun>& run) {
  if (!run) {
    check.log_note = run.error();
    return;
  }
  if (run->code != 0) {
    check.log_note = fmt::format("The log is not available: {}", first_line(strip_ansi(run->stderr_text)));
    return;
  }
  // The end of a cut log is not the end of the job, so its last lines would mislead.
  if (run->truncated) {
    check.log_note = "The log is too large to read here; open the check url.";
    return;
  }
  const std::string log = strip_ansi(run->stdout_text);
  std::vector<std::string> kept;
  for (std::string_view line : split_all(log, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto text = log_line_text(line);
    // Tested after the prefixes are gone, so a line with only a timestamp does not take a place in
    // the tail.
    if (!base::trim_unicode_white_space(text).empty()) kept.push_back(std::move(text));
  }
  if (kept.empty()) {
    check.log_note = "The failed steps logged nothing.";
    return;
  }
  // Comparing first keeps the unsigned subtraction from wrapping on a short log. Three lines over
  // the limit give `from` 3, which skips the oldest three.
  const std::size_t from = kept.size() > kLogTailLines ? kept.size() - kLogTailLines : 0;
  std::vector<std::string> tail;
  for (std::size_t i = from; i < kept.size(); ++i) tail.push_back(clip_chars(kept[i], kLogLineChars).text);
  check.log_tail = std::move(tail);
}

}  // namespace

PrAgentCheck agent_check(const nlohmann::json& entry) {
  PrAgentCheck check;
  check.verdict = std::string(check_verdict(entry));
  auto name = nonempty_text(entry, "name");
  if (!name) name = nonempty_text(entry, "context");
  check.name = clip_chars(name ? *name : "(unnamed check)", kNameChars).text;
  if (auto workflow = nonempty_text(entry, "workflowName")) check.workflow = clip_chars(*workflow, kNameChars).text;
  // Commit statuses carry no status field, so theirs is derived from the verdict.
  if (auto status = nonempty_lower(entry, "status")) {
    check.status = *status;
  } else {
    check.status = check.verdict == "pending" ? "pending" : "completed";
  }
  check.conclusion = nonempty_lower(entry, "conclusion");
  if (!check.conclusion) check.conclusion = nonempty_lower(entry, "state");
  check.url = nonempty_text(entry, "detailsUrl");
  if (!check.url) check.url = nonempty_text(entry, "targetUrl");
  return check;
}

std::vector<PrAgentCheck> parse_agent_checks(const nlohmann::json* rollup) {
  std::vector<PrAgentCheck> checks;
  if (!rollup || !rollup->is_array()) return checks;
  checks.reserve(rollup->size());
  for (const auto& entry : *rollup) checks.push_back(agent_check(entry));
  // Stable, so checks with the same verdict keep gh's order.
  std::ranges::stable_sort(checks, {}, [](const PrAgentCheck& c) { return verdict_rank(c.verdict); });
  return checks;
}

std::optional<JobRef> job_ref_from_url(std::string_view url) {
  if (url.size() < kHttps.size() || !url.starts_with(kHttps)) return std::nullopt;
  const auto pieces = split_all(url.substr(kHttps.size()), '/');
  if (pieces.size() < 8 || pieces[3] != "actions" || pieces[4] != "runs" || pieces[6] != "job") return std::nullopt;
  auto repo = RepoRef::make(pieces[0], pieces[1], pieces[2]);
  if (!repo) return std::nullopt;
  auto id = job_id(pieces[7]);
  if (!id) return std::nullopt;
  return JobRef{*std::move(repo), *id};
}

// The comparison is exact, which works because RepoRef::make stores the host in lower case.
std::string repo_argument(const RepoRef& repo) {
  if (repo.host() == public_host()) return fmt::format("{}/{}", repo.owner(), repo.name());
  return fmt::format("{}/{}/{}", repo.host(), repo.owner(), repo.name());
}

void attach_failure_logs(const std::filesystem::path& folder, const std::optional<RepoRef>& pull_request_repo,
                         std::vector<PrAgentCheck>& checks) {
  if (!pull_request_repo) return;
  std::size_t reads = 0;
  for (auto& check : checks) {
    if (reads == kMaxLogReads) return;
    if (check.verdict != "failure" || !check.url) continue;
    auto job = job_ref_from_url(*check.url);
    // A check's URL is whatever its integration posted; a job elsewhere is another service's page.
    if (!job || job->repo.host() != pull_request_repo->host()) continue;
    // Counted before the run, so a read that fails uses up the limit too.
    ++reads;
    set_log_fields(check, run_gh(folder, {"run", "view", "--job", std::to_string(job->id), "--log-failed", "-R",
                                          repo_argument(job->repo)}));
  }
}

std::string log_line_text(std::string_view line) {
  // gh puts the job and step names before each line, separated by tabs. At most two columns go, so
  // tabs inside the message survive.
  if (auto tab = line.find('\t'); tab != std::string_view::npos) {
    line.remove_prefix(tab + 1);
    if (auto second = line.find('\t'); second != std::string_view::npos) line.remove_prefix(second + 1);
  }
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (line.starts_with(kBom)) line.remove_prefix(kBom.size());
  // A timestamp down to the second with its final Z is 20 characters long; requiring that many
  // also keeps the fixed indexes below inside the line.
  const auto blank = line.find(' ');
  if (blank != std::string_view::npos && blank >= 20 && line[4] == '-' && line[7] == '-' && line[10] == 'T' &&
      line[blank - 1] == 'Z')
    line.remove_prefix(blank + 1);
  // Only the end is trimmed, so indentation in the log is kept.
  return std::string(base::trim_unicode_white_space_end(line));
}

nlohmann::ordered_json check_json(const PrAgentCheck& check) {
  nlohmann::ordered_json j;
  j["name"] = check.name;
  if (check.workflow) j["workflow"] = *check.workflow;
  j["status"] = check.status;
  if (check.conclusion) j["conclusion"] = *check.conclusion;
  j["verdict"] = check.verdict;
  if (check.url) j["url"] = *check.url;
  if (check.log_tail) j["logTail"] = *check.log_tail;
  if (check.log_note) j["logNote"] = *check.log_note;
  return j;
}

}  // namespace github
