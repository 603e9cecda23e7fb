// Stand-in bodies; the real ones follow.
#include "github/gh.h"

#include <nlohmann/json.hpp>

namespace gh {

platform::process::SpawnOptions gh_command(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  platform::process::SpawnOptions options;
  options.program = "gh";
  options.args = args;
  options.cwd = folder;
  return options;
}
base::Result<git::GitRun> run_gh(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                 std::uint64_t time_limit_secs) {
  return git::run_captured_limited(gh_command(folder, args), time_limit_secs, kLabel, kStdoutCap, std::nullopt);
}
std::string strip_ansi(std::string_view text) { return std::string(text); }
std::string first_line(std::string_view text) { return text.empty() ? std::string(kNoMessage) : std::string(text); }
Clipped clip_chars(std::string_view text, std::size_t) { return {std::string(text), false}; }
std::string_view classify_api_failure(std::string_view) { return "failed"; }
std::string_view map_state(std::string_view, bool) { return "open"; }
bool is_github_owner(std::string_view) { return false; }
bool is_github_repo(std::string_view) { return false; }
std::optional<RepoRef> RepoRef::make(std::string_view, std::string_view, std::string_view) { return std::nullopt; }
std::optional<RepoRef> repo_ref_from_pr_url(std::string_view) { return std::nullopt; }
std::string public_host() { return "github.com"; }
std::expected<nlohmann::json, std::string> parse_json(std::string_view text) {
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::unexpected(std::string("syntax error"));
  return value;
}
std::optional<std::string> text_field(const nlohmann::json&, std::string_view) { return std::nullopt; }
std::optional<std::uint64_t> uint_field(const nlohmann::json&, std::string_view) { return std::nullopt; }
std::uint32_t u32_field(const nlohmann::json&, std::string_view) { return 0; }
std::optional<bool> bool_field(const nlohmann::json&, std::string_view) { return std::nullopt; }
std::string_view check_verdict(const nlohmann::json&) { return "none"; }

}  // namespace gh
