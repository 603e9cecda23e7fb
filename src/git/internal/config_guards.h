#pragma once
// Guards against a repository's own configuration making git start programs of its choosing
// (filters, merge drivers, credential helpers, pack programs, proxy and alternate-refs
// commands, signing programs, URL rewrites to local paths) or send the user's credentials
// where it chooses (http proxies and resolves, TLS and header settings). Each guard turns the
// inspected entries into "-c" assignments that win over every file, a flag, an environment
// switch, or a refusal. The user's own settings are re-applied rather than blanked.
//
// Thread-safety: pure functions over the entries; none runs git or touches a file.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace git {

struct ConfigEntry {
  std::string scope;  // "system", "global", "command" are the user's own; anything else the repository's
  std::string key;    // as git prints it: section and variable in lower case
  std::string value;
};

struct RepoOverrides {
  std::vector<std::string> config;  // key=value, each passed after "-c"
  std::vector<std::string> flags;   // inserted right after the subcommand
  bool clear_git_proxy = false;
};

[[nodiscard]] bool is_user_scope(std::string_view scope);
// A remote URL that git reads as a path on this machine (no "scheme://", no "host:path", no
// transport helper), absolute or relative to the work tree's top.
[[nodiscard]] bool names_local_path(std::string_view url);
// Pairs of NUL-separated scope and "key\nvalue" pieces, as `config -z --show-scope` prints them.
[[nodiscard]] std::vector<ConfigEntry> parse_config_entries(std::string_view text);

[[nodiscard]] std::optional<std::string> inherited_value(const std::vector<ConfigEntry>& entries,
                                                         std::initializer_list<std::string_view> keys);
[[nodiscard]] base::Status reject_repo_merge_drivers(const std::vector<ConfigEntry>& entries);
[[nodiscard]] base::Status reject_local_url_rewrites(const std::vector<ConfigEntry>& entries);
// A repository-scope TLS-verification, CA, cookie or extra-header setting for http: it could
// send the user's helper credentials to a server of the repository's choosing.
[[nodiscard]] base::Status reject_repo_http_settings(const std::vector<ConfigEntry>& entries);
// Every repository-scope proxy (http.proxy, http.<url>.proxy, remote.<name>.proxy) and host
// resolve list (http[.<url>].curloptResolve) set back to the user's own values, or to none: the
// repository must not choose where the user's helper credentials are sent.
[[nodiscard]] base::Result<std::vector<std::string>> route_overrides(const std::vector<ConfigEntry>& entries);
[[nodiscard]] base::Result<std::vector<std::string>> filter_overrides(const std::vector<ConfigEntry>& entries);
[[nodiscard]] std::optional<std::string> pack_program_flag(const std::vector<ConfigEntry>& entries,
                                                           std::string_view subcommand,
                                                           const std::optional<std::string>& remote);
[[nodiscard]] base::Result<std::vector<std::string>> credential_overrides(const std::vector<ConfigEntry>& entries);
[[nodiscard]] std::vector<std::string> alternate_refs_override(const std::vector<ConfigEntry>& entries);
[[nodiscard]] base::Result<bool> git_proxy_needs_clearing(const std::vector<ConfigEntry>& entries, bool env_proxy_set);
[[nodiscard]] base::Result<std::vector<std::string>> signing_overrides(const std::vector<ConfigEntry>& entries,
                                                                       bool trusted);
// Whether the repository's own configuration sets core.worktree (git reads it before any "-c").
[[nodiscard]] bool repo_sets_worktree(const std::vector<ConfigEntry>& entries);

}  // namespace git
