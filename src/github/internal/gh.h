#pragma once
// What every run of the user's own GitHub command-line program shares: finding and preparing it,
// the captured run with its fixed limits, cleaning its texts for messages, sorting its failures,
// repository references and their name rules, reading its JSON answers by type.
// The program holds no GitHub credential: gh keeps whatever its environment gives it.
//
// Thread-safety: everything here is stateless; a run blocks its caller (call it on the blocking pool).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "git/captured_run.h"
#include "platform/process/spawn.h"

namespace github {

inline constexpr std::uint64_t kTimeLimitSecs = 15;
inline constexpr std::size_t kStdoutCap = 262'144;
inline constexpr std::string_view kLabel = "gh";
inline constexpr std::string_view kNoMessage = "Der gh-Befehl ist fehlgeschlagen.";

// The program from the PATH (else the bare name), `args` in order, working folder `folder`, the
// four quieting variables set over the inherited environment, standard input the null device.
[[nodiscard]] platform::process::SpawnOptions gh_command(const std::filesystem::path& folder,
                                                         const std::vector<std::string>& args);

// gh_command run through the captured runner with the fixed limits (or `time_limit_secs`).
[[nodiscard]] base::Result<git::GitRun> run_gh(const std::filesystem::path& folder,
                                               const std::vector<std::string>& args,
                                               std::uint64_t time_limit_secs = kTimeLimitSecs);

// Terminal control sequences removed in one pass.
[[nodiscard]] std::string strip_ansi(std::string_view text);
// The first non-blank line, trimmed, at most 300 characters; kNoMessage when there is none.
[[nodiscard]] std::string first_line(std::string_view text);

struct Clipped {
  std::string text;
  bool clipped = false;
};
// At most `maximum` characters (scalar values), then "…".
[[nodiscard]] Clipped clip_chars(std::string_view text, std::size_t maximum);

// "notAuthenticated", "notFound" or "failed".
[[nodiscard]] std::string_view classify_api_failure(std::string_view error_text);
// "merged", "closed", "draft" or "open".
[[nodiscard]] std::string_view map_state(std::string_view state, bool is_draft);

[[nodiscard]] bool is_github_owner(std::string_view owner);
[[nodiscard]] bool is_github_repo(std::string_view name);

// One repository on one GitHub host; only the factory builds one, so every RepoRef is valid.
class RepoRef {
 public:
  [[nodiscard]] static std::optional<RepoRef> make(std::string_view host, std::string_view owner,
                                                   std::string_view name);
  [[nodiscard]] const std::string& host() const { return host_; }  // ASCII lower case
  [[nodiscard]] const std::string& owner() const { return owner_; }
  [[nodiscard]] const std::string& name() const { return name_; }
  friend bool operator==(const RepoRef&, const RepoRef&) = default;

 private:
  RepoRef() = default;
  std::string host_;
  std::string owner_;
  std::string name_;
};

// The repository of "https://HOST/OWNER/NAME/pull/…".
[[nodiscard]] std::optional<RepoRef> repo_ref_from_pr_url(std::string_view url);

// The public GitHub host: the `github_host` setting, or the test switch AMBREL_TEST_GITHUB_HOST
// when it names a host under ".test".
[[nodiscard]] std::string public_host();

// gh's JSON answer parsed without an exception leaving and with nesting bounded; the error is the
// parser's description (at most 300 characters, then "…"), for the caller's own wrapper text.
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_json(std::string_view text);

// Field readers by type: absent when missing or of another type.
[[nodiscard]] std::optional<std::string> text_field(const nlohmann::json& object, std::string_view key);
// A non-negative integer that fits 64 bits.
[[nodiscard]] std::optional<std::uint64_t> uint_field(const nlohmann::json& object, std::string_view key);
// uint_field clamped to 4,294,967,295; 0 when absent.
[[nodiscard]] std::uint32_t u32_field(const nlohmann::json& object, std::string_view key);
[[nodiscard]] std::optional<bool> bool_field(const nlohmann::json& object, std::string_view key);

// One CI check of gh's roll-up: "success", "failure", "pending" or "none".
[[nodiscard]] std::string_view check_verdict(const nlohmann::json& check);

}  // namespace github
