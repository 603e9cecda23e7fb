/*
 * Turns a reference to an issue or pull request into a REST path, has gh fetch it and shapes the
 * answer into a record that can be written as JSON. The path has to come from
 * link_preview_endpoint, the one step that checks its parts, because link_preview_inner hands its
 * argument to gh as it is. Once gh has finished, link_preview_from_run decides between a filled
 * item and a bare state word. Nothing is kept between calls.
 */
#include "github/link_preview.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "github/internal/gh.h"
#include "processes/command_resolver.h"

namespace github {
namespace {

using Json = nlohmann::ordered_json;

GhLinkPreview state_only(std::string_view state) { return {std::string(state), std::nullopt}; }

// An empty text reads as absent here, so the closing and merging times reach the JSON as null and
// not as "".
std::optional<std::string> non_empty_text(const nlohmann::json& object, std::string_view key) {
  auto text = text_field(object, key);
  if (text && text->empty()) return std::nullopt;
  return text;
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

base::Result<std::string> link_preview_endpoint(std::string_view owner, std::string_view repo, std::string_view kind,
                                                std::uint64_t number) {
  if (!is_github_owner(owner) || !is_github_repo(repo)) return base::fail("Ungültiger GitHub-Verweis.");
  // Both ends are inclusive: 1 and 1,000,000,000 pass, 0 and 1,000,000,001 fail.
  if (number < 1 || number > kMaxLinkNumber) return base::fail("Ungültige Nummer.");
  std::string_view word;
  if (kind == "issue") {
    word = "issues";
  } else if (kind == "pull") {
    word = "pulls";
  } else {
    return base::fail("Unbekannte Art des Verweises.");
  }
  // The kind is singular but the path needs the plural: "pull" with owner "octo", repository
  // "demo" and number 7 gives "repos/octo/demo/pulls/7".
  return fmt::format("repos/{}/{}/{}/{}", owner, repo, word, number);
}

GhLinkPreview link_preview_from_run(const git::GitRun& run) {
  // A non-zero exit is judged by the error text alone; standard output is not looked at.
  if (run.code != 0) return state_only(classify_api_failure(strip_ansi(run.stderr_text)));
  const std::string cleaned = strip_ansi(run.stdout_text);
  auto value = parse_json(base::trim_unicode_white_space(cleaned));
  if (!value || !value->is_object()) return state_only("failed");
  const auto number = uint_field(*value, "number");
  // The number is the one required field. Without it the answer counts as failed, while the fields
  // below fall back to empty, false or 0.
  if (!number) return state_only("failed");

  const nlohmann::json& v = *value;
  GhLinkItem item;
  item.number = *number;
  item.title = text_field(v, "title").value_or("");
  item.url = text_field(v, "html_url").value_or("");
  item.state = text_field(v, "state").value_or("");
  item.state_reason = text_field(v, "state_reason").value_or("");
  item.draft = bool_field(v, "draft").value_or(false);
  item.merged = bool_field(v, "merged").value_or(false);
  // Without a user object, both author fields stay empty and the item is still "ok".
  if (const auto user = v.find("user"); user != v.end() && user->is_object()) {
    item.author_login = text_field(*user, "login").value_or("");
    item.author_avatar_url = text_field(*user, "avatar_url").value_or("");
  }
  item.updated_at = text_field(v, "updated_at").value_or("");
  item.closed_at = non_empty_text(v, "closed_at");
  item.merged_at = non_empty_text(v, "merged_at");
  // The counts are clamped, not wrapped: 5,000,000,000 becomes 4,294,967,295.
  item.additions = u32_field(v, "additions");
  item.deletions = u32_field(v, "deletions");
  item.changed_files = u32_field(v, "changed_files");
  item.comments = u32_field(v, "comments");
  return {"ok", std::move(item)};
}

GhLinkPreview link_preview_inner(std::string_view endpoint) {
  if (!processes::find_executable("gh")) return state_only("ghMissing");
  // No repository of the user's is involved, so gh runs where no checkout can steer it.
  std::error_code ec;
  // The error-code overload reports a missing temporary folder through ec instead of throwing.
  auto folder = std::filesystem::temp_directory_path(ec);
  if (ec) folder = "/tmp";
  auto run = run_gh(folder, {"api", "--hostname", public_host(), std::string(endpoint)});
  if (!run) return state_only("failed");
  return link_preview_from_run(*run);
}

std::string link_preview_json(const GhLinkPreview& preview) {
  Json j;
  j["state"] = preview.state;
  if (!preview.item) {
    j["item"] = nullptr;
  } else {
    const GhLinkItem& it = *preview.item;
    Json item;
    item["number"] = it.number;
    item["title"] = it.title;
    item["url"] = it.url;
    item["state"] = it.state;
    item["stateReason"] = it.state_reason;
    item["draft"] = it.draft;
    item["merged"] = it.merged;
    item["authorLogin"] = it.author_login;
    item["authorAvatarUrl"] = it.author_avatar_url;
    item["updatedAt"] = it.updated_at;
    item["closedAt"] = optional_text(it.closed_at);
    item["mergedAt"] = optional_text(it.merged_at);
    item["additions"] = it.additions;
    item["deletions"] = it.deletions;
    item["changedFiles"] = it.changed_files;
    item["comments"] = it.comments;
    j["item"] = std::move(item);
  }
  // Invalid UTF-8 is replaced, since the default handler would throw; -1 keeps the text on one
  // line.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace github
