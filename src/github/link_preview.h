#pragma once
// The preview of one GitHub issue or pull request from the REST interface, asked through the
// user's own gh (`gh api`). Problems of gh or of GitHub are a state word, not a failure; only a
// malformed reference fails, before anything runs.
//
// Thread-safety: stateless; link_preview_inner blocks on gh (call it on the blocking pool).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "git/captured_run.h"

namespace github {

struct GhLinkItem {
  std::uint64_t number = 0;
  std::string title;
  std::string url;
  std::string state;
  std::string state_reason;
  bool draft = false;
  bool merged = false;
  std::string author_login;
  std::string author_avatar_url;
  std::string updated_at;
  std::optional<std::string> closed_at;
  std::optional<std::string> merged_at;
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  std::uint32_t changed_files = 0;
  std::uint32_t comments = 0;
};

struct GhLinkPreview {
  std::string state;               // "ok", "ghMissing", "notAuthenticated", "notFound" or "failed"
  std::optional<GhLinkItem> item;  // exactly when state is "ok"
};

inline constexpr std::uint64_t kMaxLinkNumber = 1'000'000'000;

// "repos/{owner}/{repo}/{issues|pulls}/{number}" once the parts pass their rules.
[[nodiscard]] base::Result<std::string> link_preview_endpoint(std::string_view owner, std::string_view repo,
                                                              std::string_view kind, std::uint64_t number);

// `gh api --hostname <public host> <endpoint>` in the temporary folder; never fails.
[[nodiscard]] GhLinkPreview link_preview_inner(std::string_view endpoint);

// What one finished `gh api` run says.
[[nodiscard]] GhLinkPreview link_preview_from_run(const git::GitRun& run);

// The record as JSON text, keys in their fixed order.
[[nodiscard]] std::string link_preview_json(const GhLinkPreview& preview);

}  // namespace github
