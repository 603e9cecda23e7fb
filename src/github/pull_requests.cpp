/*
 * Two `gh pr list` runs become one JSON answer here: each output is parsed into raw entries, the
 * two lists are merged by url, and the rows are written out as text. pull_requests_inner drives
 * the work and stops at the first problem, which it turns into a state word beside the folder
 * path. A run can fail in the runner, by its exit code or through unreadable output;
 * list_pull_requests brings all three to a ListFailure. Nothing is kept between calls.
 */
#include "github/pull_requests.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_string.h"
#include "base/unicode_text.h"
#include "base/utf8.h"
#include "git/call_helpers.h"
#include "git/captured_run.h"
#include "github/internal/gh.h"
#include "processes/command_resolver.h"

namespace github {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProgram = "gh";
constexpr std::string_view kFields = "number,title,url,isDraft,headRefName,updatedAt,author,reviewDecision";
constexpr std::string_view kUnreadable = "Die Antwort von gh konnte nicht gelesen werden.";
constexpr std::string_view kTimedOut = "Der gh-Befehl hat das Zeitlimit überschritten.";
constexpr std::string_view kAuthored = "authored";
constexpr std::string_view kReviewRequested = "reviewRequested";

// The message goes through clip, so a long error output reaches the answer shortened.
ListFailure failed(std::string_view message) { return {"failed", clip(message)}; }

// The runner's failure in this list's own words: no time-limit suffix, the start error named for gh.
ListFailure failure_of_run(const git::RunFailure& f) {
  using Kind = git::RunFailure::Kind;
  switch (f.kind) {
    case Kind::NotStarted:
      // The start error is optional; without it the runner's own text stands in.
      return failed("gh konnte nicht gestartet werden: " +
                    (f.error ? processes::spawn_error_message(kProgram, *f.error) : f.text));
    case Kind::StreamsMissing: return failed("stdout/stderr konnten nicht erfasst werden.");
    case Kind::StatusFailed: return failed(f.error ? f.error->text() : f.text);
    case Kind::TimeLimit: return failed(kTimedOut);
  }
  // Reached when no case matches, so that the function returns on every path.
  return failed(f.text);
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::ranges::any_of(needles, [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

RawPullRequest raw_of(const nlohmann::json& entry) {
  RawPullRequest pr;
  pr.number = github::uint_field(entry, "number").value_or(0);
  pr.title = github::text_field(entry, "title").value_or("");
  pr.url = github::text_field(entry, "url").value_or("");
  pr.is_draft = github::bool_field(entry, "isDraft").value_or(false);
  pr.head_ref_name = github::text_field(entry, "headRefName").value_or("");
  pr.updated_at = github::text_field(entry, "updatedAt").value_or("");
  // The type is checked as well as the presence: a null author leaves the optional empty, which
  // row_of turns into an empty login.
  if (auto author = entry.find("author"); author != entry.end() && author->is_object())
    pr.author = RawAuthor{github::text_field(*author, "login").value_or("")};
  pr.review_decision = github::text_field(entry, "reviewDecision");
  return pr;
}

PullRequestRow row_of(const RawPullRequest& pr, std::string_view reason) {
  PullRequestRow row;
  // Assigns the whole shared base at once, so a field added to PullRequestBasics reaches the row
  // without a change here; raw_of and to_json still need one.
  static_cast<PullRequestBasics&>(row) = pr;
  row.author_login = pr.author ? pr.author->login : "";
  row.review_decision = pr.review_decision.value_or("");
  row.repository = repository_of(pr.url);
  row.reasons.emplace_back(reason);
  return row;
}

}  // namespace

// Trimming comes first, so that surrounding white space uses up none of the limit. The cut counts
// Unicode scalars, not bytes, and so does not split an umlaut.
std::string clip(std::string_view text) {
  return std::string(base::utf8_first_scalars(base::trim_unicode_white_space(text), kMessageChars));
}

// The address is split at each slash, empty pieces included. With the pieces scheme, empty, host,
// octo, app, pull and 7, "pull" is at index 5 and the result is "octo/app".
std::string repository_of(std::string_view url) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t slash = url.find('/', start);
    pieces.push_back(url.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  const auto pull = std::ranges::find(pieces, std::string_view("pull"));
  const auto at = static_cast<std::size_t>(pull - pieces.begin());
  // Without a "pull" piece, or with fewer than two pieces before it, the indexes below would leave
  // the vector; the answer is empty instead.
  if (pull == pieces.end() || at < 2) return "";
  return std::string(pieces[at - 2]) + "/" + std::string(pieces[at - 1]);
}

std::vector<PullRequestRow> merge(const std::vector<RawPullRequest>& authored,
                                  const std::vector<RawPullRequest>& review_requested) {
  std::vector<PullRequestRow> rows;
  // The keys point into the two input lists, which outlive the map, and not into rows, whose
  // strings may move as the vector grows. For the same reason the map holds an index and not a
  // pointer.
  std::unordered_map<std::string_view, std::size_t> by_url;  // views into the entries' urls
  auto add = [&](const std::vector<RawPullRequest>& list, std::string_view reason) {
    for (const RawPullRequest& pr : list) {
      // rows.size() is the index the new row gets if the url is fresh; for a known url the stored
      // index stays.
      auto [it, fresh] = by_url.try_emplace(pr.url, rows.size());
      if (fresh) {
        rows.push_back(row_of(pr, reason));
        continue;
      }
      auto& reasons = rows[it->second].reasons;
      // A url that appears twice in the same list gets its reason once.
      if (std::ranges::find(reasons, reason) == reasons.end()) reasons.emplace_back(reason);
    }
  };
  // The order matters: for a pull request in both lists the authored entry supplies the fields,
  // and "authored" comes first among its reasons.
  add(authored, kAuthored);
  add(review_requested, kReviewRequested);
  // Comparing text gives the order in time as long as the timestamps share one fixed-width format
  // and time zone. An empty updatedAt sorts last. The stable sort keeps ties in the order of
  // insertion.
  std::ranges::stable_sort(rows, [](const PullRequestRow& a, const PullRequestRow& b) {
    return a.updated_at > b.updated_at;  // byte order, newest first
  });
  return rows;
}

// The tests run from top to bottom and the first match decides, so a text that mentions both a
// login and a missing remote is "notAuthenticated". The needles must be in lower case, because
// they are searched in the lowered text; the message of "failed" keeps the original letters.
ListFailure failure_of_error_output(std::string_view stderr_text) {
  const std::string lower = base::unicode_lower(stderr_text);
  if (contains_any(lower, {"gh auth login", "authentication", "not logged"})) return {"notAuthenticated", {}};
  if (contains_any(lower, {"not a git repository"})) return {"notARepository", {}};
  if (contains_any(lower, {"no git remote", "none of the git remotes"})) return {"noRemote", {}};
  return failed(stderr_text);
}

// All or nothing: one element that is no object rejects the whole list. An empty array is a
// success without entries.
ListResult parse_pull_requests(std::string_view stdout_text) {
  auto parsed = github::parse_json(stdout_text);
  if (!parsed || !parsed->is_array()) return std::unexpected(failed(kUnreadable));
  std::vector<RawPullRequest> out;
  out.reserve(parsed->size());
  for (const auto& entry : *parsed) {
    if (!entry.is_object()) return std::unexpected(failed(kUnreadable));
    out.push_back(raw_of(entry));
  }
  return out;
}

ListResult list_pull_requests(const fs::path& folder, std::string_view filter_flag, std::string_view filter_value,
                              std::uint64_t time_limit_secs) {
  std::vector<std::string> args{"pr",
                                "list",
                                "--state",
                                "open",
                                "--limit",
                                "30",
                                std::string(filter_flag),
                                std::string(filter_value),
                                "--json",
                                std::string(kFields)};
  auto command = github::gh_command(folder, args);
  auto start = git::open_start_folder(command);
  // An error before the run keeps its own text and does not pass through failure_of_run.
  if (!start) return std::unexpected(failed(start.error()));
  auto run = git::run_captured_classified(std::move(command), time_limit_secs, github::kLabel, github::kStdoutCap,
                                          std::nullopt);
  if (!run) return std::unexpected(failure_of_run(run.error()));
  // The exit code is looked at before the truncation, so a failed run is explained by its error
  // output even when its standard output was cut.
  if (run->code != 0) return std::unexpected(failure_of_error_output(run->stderr_text));
  // A cut JSON text is reported as unreadable without an attempt to parse it.
  if (run->truncated) return std::unexpected(failed(kUnreadable));
  return parse_pull_requests(run->stdout_text);
}

base::Result<WorkspacePullRequests> pull_requests_inner(const workspace_access::ZorivuState& state,
                                                        std::string_view cwd, std::uint64_t time_limit_secs) {
  // The one step that fails the call itself; everything after it answers with a state word.
  ASSIGN_OR_RETURN(const fs::path dir, git::scoped_dir(state, cwd));
  WorkspacePullRequests out;
  out.folder_path = base::utf8_lossy(dir.native());
  // Works on the shared `out`, so a failure answer still carries the folder path set above.
  auto answer_failure = [&](ListFailure f) {
    out.state = std::move(f.state);
    out.message = std::move(f.message);
    return out;
  };
  // Looking the program up first gives its absence a state of its own, instead of a "failed" from
  // the start attempt.
  if (!processes::find_executable(kProgram)) return answer_failure({"ghMissing", {}});
  auto authored = list_pull_requests(dir, "--author", "@me", time_limit_secs);
  if (!authored) return answer_failure(std::move(authored).error());
  auto review_requested = list_pull_requests(dir, "--search", "review-requested:@me", time_limit_secs);
  // A failure of the second run drops the authored list too; no partial list is answered.
  if (!review_requested) return answer_failure(std::move(review_requested).error());
  out.state = "ok";
  out.pull_requests = merge(*authored, *review_requested);
  return out;
}

std::string to_json(const WorkspacePullRequests& answer) {
  // Written straight out rather than through a JSON document: the list is asked for often, and a
  // document of every row costs more than the rest of the answer. The texts are valid UTF-8
  // already (parsed answers, clipped messages); the lossy writer keeps one stray byte from
  // failing the answer.
  std::string out;
  // An estimate that saves reallocations, not a limit: ten rows reserve 128 + 10 * 320 = 3328
  // bytes, and longer texts still grow the string.
  out.reserve(128 + answer.pull_requests.size() * 320);
  // The key is written without escaping, so it must be a plain literal. Commas are left to the
  // caller.
  const auto text = [&](std::string_view key, std::string_view value) {
    out += '"';
    out += key;
    out += "\":";
    base::append_json_string_lossy(out, value);
  };
  out += '{';
  text("folderPath", answer.folder_path);
  out += ',';
  text("state", answer.state);
  out += ",\"message\":";
  if (answer.message)
    base::append_json_string_lossy(out, *answer.message);
  else
    out += "null";
  out += ",\"pullRequests\":[";
  for (std::size_t i = 0; i < answer.pull_requests.size(); ++i) {
    const PullRequestRow& r = answer.pull_requests[i];
    if (i > 0) out += ',';
    out += "{\"number\":";
    out += fmt::format_int(r.number).c_str();
    out += ',';
    text("title", r.title);
    out += ',';
    text("url", r.url);
    out += ",\"isDraft\":";
    out += r.is_draft ? "true" : "false";
    out += ',';
    text("headRefName", r.head_ref_name);
    out += ',';
    text("updatedAt", r.updated_at);
    out += ',';
    text("authorLogin", r.author_login);
    out += ',';
    text("reviewDecision", r.review_decision);
    out += ',';
    text("repository", r.repository);
    out += ",\"reasons\":[";
    for (std::size_t k = 0; k < r.reasons.size(); ++k) {
      if (k > 0) out += ',';
      base::append_json_string_lossy(out, r.reasons[k]);
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

}  // namespace github
