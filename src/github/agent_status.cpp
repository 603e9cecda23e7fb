/*
 * Builds the assistant's answer about a branch's pull request from what gh prints.
 * pr_agent_status_inner picks the folder, and pr_agent_status_in runs `gh pr view` and turns its
 * JSON into the headline record, the checks, the failed jobs' logs and the review threads. Logs
 * and threads come last because both need the repository named by the pull request's URL. A
 * failure before the pull request is known ends in PrAgentStatus::without_pr; a later one keeps
 * what was read and leaves a note. status_json then writes the finished record.
 */
#include "github/agent_status.h"

#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode_text.h"
#include "base/utf8.h"
#include "git/call_helpers.h"
#include "github/internal/agent_fields.h"
#include "processes/command_resolver.h"

namespace github {
namespace {

using internal::nonempty_lower;
using internal::nonempty_text;

// These keys are read again by the same spelling further down. Dropping one here raises no error
// for most of them: a missing title reads as empty and a missing mergeable as "unknown", while a
// missing number fails every view.
constexpr std::string_view kViewFields =
    "number,title,url,state,isDraft,mergeable,mergeStateStatus,reviewDecision,baseRefName,headRefName,author,"
    "statusCheckRollup";
constexpr std::size_t kTitleChars = 300;
constexpr std::size_t kBranchChars = 200;

constexpr std::string_view kGhMissing =
    "The GitHub CLI (gh) is not installed on this machine, so the app cannot read pull request or CI status. Tell "
    "the user if they need it.";
constexpr std::string_view kNotAuthenticated =
    "gh is installed but not signed in to GitHub, or its token was rejected. The user can sign in with `gh auth "
    "login` in their own terminal. Do not run it yourself: it is interactive.";
constexpr std::string_view kNotARepository =
    "The folder is not a git repository, so there is no branch and no pull request.";
constexpr std::string_view kNoGitHubRemote =
    "The repository has no remote on a GitHub host gh knows, so there is no pull request to read.";

// The search is case-sensitive, so failed_view_status passes lowered text and lower-case needles.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view needle : needles)
    if (text.find(needle) != std::string_view::npos) return true;
  return false;
}

// Needs the text in its original case, not the lowered copy used for matching, or the branch name
// would be changed. From `for branch "Fix-7"` the part after the marker is cut at the next quote,
// giving Fix-7. Without a closing quote the whole rest is kept, and clip_chars bounds it.
std::string no_pull_request_message(std::string_view error_output) {
  constexpr std::string_view kMarker = "branch \"";
  const auto at = error_output.find(kMarker);
  if (at != std::string_view::npos) {
    auto name = error_output.substr(at + kMarker.size());
    name = name.substr(0, name.find('"'));
    if (!name.empty())
      return fmt::format("The branch \"{}\" has no pull request.", clip_chars(name, kBranchChars).text);
  }
  return "The checked-out branch has no pull request.";
}

// Existence is enough, because `.git` is a plain file in linked worktrees and submodules. With the
// error_code overload a root that cannot be examined counts as having none instead of throwing.
bool holds_git_entry(const std::filesystem::path& root) {
  std::error_code ec;
  return std::filesystem::exists(root / ".git", ec);  // follows a link; a dangling one is not there
}

}  // namespace

// All other fields keep their defaults, so status_json writes empty lists, zero counts and
// reviewThreadsComplete as true.
PrAgentStatus PrAgentStatus::without_pr(std::string_view state, std::filesystem::path folder, std::string message) {
  PrAgentStatus status;
  status.state = std::string(state);
  status.folder = std::move(folder);
  status.message = std::move(message);
  return status;
}

base::Result<std::filesystem::path> agent_status_folder(const workspace_access::ZorivuState& state,
                                                        const std::optional<std::string>& folder) {
  if (folder) {
    // A folder of blanks only counts as not given and falls through to the shared roots.
    const auto trimmed = base::trim_unicode_white_space(*folder);
    if (!trimmed.empty()) return git::scoped_dir(state, trimmed);
  }
  const auto roots = state.scoped(workspace_core::Scope::Code).snapshot();
  if (roots.empty()) return base::fail("No project folder is shared with Code, so there is no branch to look up.");
  // A single root is taken without looking for `.git`; if it is no repository, gh says so later
  // and the state becomes "notARepository".
  if (roots.size() == 1) return roots.front();
  // Points into `roots`, which is not changed and outlives the pointer's use. It holds the last
  // match, so it is only meaningful when with_git is exactly 1.
  const std::filesystem::path* found = nullptr;
  std::size_t with_git = 0;
  for (const auto& root : roots) {
    if (!holds_git_entry(root)) continue;
    ++with_git;
    found = &root;
  }
  // No match and several matches end the same way: with two of three roots holding `.git`, the
  // error names all three so that the caller can pass one.
  if (with_git == 1) return *found;
  std::string listed;
  for (const auto& root : roots) {
    if (!listed.empty()) listed += ", ";
    listed += root.string();
  }
  return base::fail(
      fmt::format("Several shared folders could hold the branch ({}). Pass `folder` with the one you mean.", listed));
}

PrAgentPullRequest agent_pull_request(const nlohmann::json& view, std::uint64_t number) {
  PrAgentPullRequest pr;
  pr.number = number;
  pr.url = text_field(view, "url").value_or("");
  pr.title = clip_chars(text_field(view, "title").value_or(""), kTitleChars).text;
  pr.author = internal::author_login(view);
  pr.draft = bool_field(view, "isDraft").value_or(false);
  // The draft flag has to be read before this, since map_state needs it to tell "draft" from
  // "open". A missing state counts as open.
  pr.state = std::string(map_state(text_field(view, "state").value_or("OPEN"), pr.draft));
  pr.mergeable = nonempty_lower(view, "mergeable").value_or("unknown");
  pr.merge_state = nonempty_lower(view, "mergeStateStatus");
  pr.review_decision = nonempty_lower(view, "reviewDecision");
  pr.base_ref_name = nonempty_text(view, "baseRefName");
  pr.head_ref_name = nonempty_text(view, "headRefName");
  return pr;
}

// The first matching group decides the state, so the order of the tests matters. Whatever matches
// none becomes "failed" with the first non-blank line of gh's text.
PrAgentStatus failed_view_status(const std::filesystem::path& folder, std::string_view error_output) {
  const std::string cleaned = strip_ansi(error_output);
  // Only this one class is used; a "notFound" from the classifier goes on to the more exact
  // phrases below.
  if (classify_api_failure(cleaned) == "notAuthenticated")
    return PrAgentStatus::without_pr("notAuthenticated", folder, std::string(kNotAuthenticated));
  const std::string lower = base::unicode_lower(cleaned);
  if (contains_any(lower, {"no pull requests found", "no pull request found"}))
    return PrAgentStatus::without_pr("noPullRequest", folder, no_pull_request_message(cleaned));
  if (contains_any(lower, {"not a git repository"}))
    return PrAgentStatus::without_pr("notARepository", folder, std::string(kNotARepository));
  if (contains_any(lower, {"no git remotes found", "none of the git remotes", "known github host"}))
    return PrAgentStatus::without_pr("noGitHubRemote", folder, std::string(kNoGitHubRemote));
  return PrAgentStatus::without_pr("failed", folder, fmt::format("gh failed: {}", first_line(cleaned)));
}

PrAgentStatus pr_agent_status_in(const std::filesystem::path& folder) {
  // Checked before the run so that a missing gh gets its own state and advice instead of a general
  // launch error.
  if (!processes::find_executable("gh")) return PrAgentStatus::without_pr("ghMissing", folder, std::string(kGhMissing));
  auto run = run_gh(folder, {"pr", "view", "--json", std::string(kViewFields)});
  // Without a result the runner's own error is passed on; a non-zero exit is instead sorted by
  // what gh wrote to stderr.
  if (!run) return PrAgentStatus::without_pr("failed", folder, run.error());
  if (run->code != 0) return failed_view_status(folder, run->stderr_text);
  const std::string cleaned = strip_ansi(run->stdout_text);
  auto view = parse_json(base::trim_unicode_white_space(cleaned));
  if (!view)
    return PrAgentStatus::without_pr("failed", folder,
                                     fmt::format("gh answered with unreadable JSON: {}", view.error()));
  // The number is the one field without a fallback, because read_review_threads needs it to find
  // the pull request.
  const auto number = uint_field(*view, "number");
  if (!number) return PrAgentStatus::without_pr("failed", folder, "gh answered without a pull request number.");

  PrAgentStatus status;
  status.state = "ok";
  status.folder = folder;
  status.pull_request = agent_pull_request(*view, *number);
  status.checks = parse_agent_checks(internal::member_at(*view, {"statusCheckRollup"}));
  // parse_agent_checks has put failures first, so the cut drops the least urgent entries. With 47
  // checks, 40 stay and checks_omitted is 7; it must be computed before the resize.
  if (status.checks.size() > kMaxAgentChecks) {
    status.checks_omitted = status.checks.size() - kMaxAgentChecks;
    status.checks.resize(kMaxAgentChecks);
  }
  const auto repo = repo_ref_from_pr_url(status.pull_request->url);
  // Runs after the cut, so no log is fetched for a check that was dropped. Without a repository it
  // does nothing.
  attach_failure_logs(folder, repo, status.checks);
  if (!repo) {
    status.notes.emplace_back("The pull request URL names no GitHub repository, so review threads were not read.");
    // The field defaults to true, so each early return has to clear it or the empty thread list
    // would read as complete.
    status.review_threads_complete = false;
    return status;
  }
  auto threads = read_review_threads(folder, *repo, *number);
  if (!threads) {
    status.notes.push_back(fmt::format("Review threads could not be read: {}", threads.error()));
    status.review_threads_complete = false;
    return status;
  }
  status.review_threads = std::move(threads->threads);
  status.conversation = std::move(threads->conversation);
  status.viewer_login = std::move(threads->viewer_login);
  status.open_thread_count = threads->open_thread_count;
  status.review_threads_complete = threads->complete;
  return status;
}

base::Result<PrAgentStatus> pr_agent_status_inner(const workspace_access::ZorivuState& state,
                                                  const std::optional<std::string>& folder) {
  ASSIGN_OR_RETURN(auto chosen, agent_status_folder(state, folder));
  return pr_agent_status_in(chosen);
}

std::string status_json(const PrAgentStatus& status) {
  using Json = nlohmann::ordered_json;
  Json j;
  j["state"] = status.state;
  j["folder"] = status.folder.string();
  // Optional values lose their key when absent, while the lists and counters are written in every
  // state, so a reader can rely on those.
  if (status.message) j["message"] = *status.message;
  if (const auto& pr = status.pull_request) {
    Json p;
    p["number"] = pr->number;
    p["url"] = pr->url;
    p["title"] = pr->title;
    p["author"] = pr->author;
    p["state"] = pr->state;
    p["draft"] = pr->draft;
    p["mergeable"] = pr->mergeable;
    if (pr->merge_state) p["mergeState"] = *pr->merge_state;
    if (pr->review_decision) p["reviewDecision"] = *pr->review_decision;
    if (pr->base_ref_name) p["baseRefName"] = *pr->base_ref_name;
    if (pr->head_ref_name) p["headRefName"] = *pr->head_ref_name;
    j["pullRequest"] = std::move(p);
  }
  Json checks = Json::array();
  for (const auto& c : status.checks) checks.push_back(check_json(c));
  j["checks"] = std::move(checks);
  j["checksOmitted"] = status.checks_omitted;
  Json threads = Json::array();
  for (const auto& t : status.review_threads) threads.push_back(thread_json(t));
  j["reviewThreads"] = std::move(threads);
  j["openThreadCount"] = status.open_thread_count;
  j["reviewThreadsComplete"] = status.review_threads_complete;
  Json conversation = Json::array();
  for (const auto& c : status.conversation) conversation.push_back(comment_json(c));
  j["conversation"] = std::move(conversation);
  if (status.viewer_login) j["viewerLogin"] = *status.viewer_login;
  j["notes"] = status.notes;
  // gh's texts are lossy UTF-8 already; replacing keeps a stray byte from failing the answer.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace github
