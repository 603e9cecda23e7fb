/*
 * Asks gh for the pull request of a folder's checked-out branch and reduces the answer to a short
 * record with one word for its CI state. A run ends in one of three ways: a pull request, an empty
 * value when there is none, or an error with a code and a message. pr_status_inner does the checks
 * and the run, pr_status_from_run reads the finished run, and the two JSON writers turn either a
 * record or an error into text.
 */
#include "github/pr_status.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode_text.h"
#include "base/utf8.h"
#include "git/call_helpers.h"
#include "github/internal/gh.h"
#include "processes/command_resolver.h"

namespace github {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kUnavailable = "Die GitHub-CLI (gh) ist nicht installiert oder nicht im PATH gefunden.";

// Every failure except a missing gh carries this code; only the message tells them apart.
std::unexpected<GhError> failed(std::string message) {
  return std::unexpected(GhError{"ghFailed", std::move(message)});
}

// gh's texts are lossy UTF-8 already; replacing keeps a stray byte from failing the answer.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

// One failure decides at once, and a pending check outweighs any number of successes: success,
// pending, success gives "pending". An empty list, or one whose verdicts are all "none", gives
// "none".
std::string_view ci_rollup(const nlohmann::json& rollup) {
  if (!rollup.is_array()) return "none";
  bool pending = false;
  bool success = false;
  for (const auto& check : rollup) {
    const auto verdict = check_verdict(check);
    if (verdict == "failure") return "failure";
    pending = pending || verdict == "pending";
    success = success || verdict == "success";
  }
  return pending ? "pending" : success ? "success" : "none";
}

PrStatus pr_status_from_run(const git::GitRun& run) {
  if (run.code != 0) {
    const std::string error = strip_ansi(run.stderr_text);
    const std::string lower = base::unicode_lower(error);
    // Having no pull request or no remote is an ordinary result, so these texts must be tested
    // before the run is reported as failed. The signs are in lower case because they are searched
    // in the lowered text.
    for (std::string_view sign : {"no pull requests found", "no pull request found", "no git remotes found"})
      if (lower.find(sign) != std::string::npos) return std::nullopt;
    // The message uses the text in its original case; if it is blank, first_line supplies its
    // fixed sentence.
    return failed(fmt::format("gh-Fehler: {}", first_line(error)));
  }
  const std::string cleaned = strip_ansi(run.stdout_text);
  auto value = parse_json(base::trim_unicode_white_space(cleaned));
  if (!value) return failed(fmt::format("gh-Antwort unlesbar: {}", value.error()));
  // An answer that is no object yields no number and leaves below, so the later find runs on an
  // object only.
  const auto number = value->is_object() ? uint_field(*value, "number") : std::nullopt;
  if (!number) return failed("gh-Antwort ohne Nummer.");

  GhPullRequest pr;
  pr.number = *number;
  pr.title = text_field(*value, "title").value_or("");
  pr.url = text_field(*value, "url").value_or("");
  // A missing state is taken as open, so a draft without one is still mapped with its draft flag.
  pr.state = map_state(text_field(*value, "state").value_or("OPEN"), bool_field(*value, "isDraft").value_or(false));
  const auto rollup = value->find("statusCheckRollup");
  pr.ci = rollup == value->end() ? "none" : ci_rollup(*rollup);
  pr.additions = u32_field(*value, "additions");
  pr.deletions = u32_field(*value, "deletions");
  // An empty base branch stays unset and is written as null.
  if (auto base_ref = text_field(*value, "baseRefName"); base_ref && !base_ref->empty())
    pr.base_ref_name = std::move(*base_ref);
  return pr;
}

PrStatus pr_status_inner(const workspace_access::ZorivuState& state, std::string_view cwd) {
  // Checked first, so a missing gh is reported under its own code even when the folder would be
  // refused too.
  if (!processes::find_executable("gh")) return std::unexpected(GhError{"ghUnavailable", std::string(kUnavailable)});
  auto dir = git::scoped_dir(state, cwd);
  if (!dir) return failed(std::move(dir).error());
  // No branch named: gh takes the pull request of the checked-out branch.
  auto run = run_gh(*dir, {"pr", "view", "--json", std::string(kPrViewFields)});
  if (!run) return failed(std::move(run).error());
  return pr_status_from_run(*run);
}

std::string pull_request_json(const GhPullRequest& pr) {
  Json j;
  j["number"] = pr.number;
  j["title"] = pr.title;
  j["url"] = pr.url;
  j["state"] = pr.state;
  j["ci"] = pr.ci;
  j["additions"] = pr.additions;
  j["deletions"] = pr.deletions;
  j["baseRefName"] = pr.base_ref_name ? Json(*pr.base_ref_name) : Json(nullptr);
  return dump(j);
}

std::string gh_error_json(const GhError& error) {
  Json j;
  j["code"] = error.code;
  j["message"] = error.message;
  return dump(j);
}

}  // namespace github
