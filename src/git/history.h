#pragma once
// The commit history graph (newest commits of every ref with parents and ref labels), one
// commit's details with its changed files, and one file's patch in one commit.
//
// Thread-safety: blocking bodies for a blocking-pool thread; no state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "git/status.h"
#include "workspace_access/access_state.h"

namespace git {

struct GitRefLabel {
  std::string name;
  std::string kind;  // "localBranch", "remoteBranch", "tag", "head"
};

struct GitCommit {
  std::string hash, short_hash;
  std::vector<std::string> parents;
  std::string subject, author, author_email;
  std::int64_t timestamp_unix = 0;
  std::vector<GitRefLabel> refs;
};

struct GitCommitDetails {
  std::string hash, short_hash;
  std::vector<std::string> parents;
  std::string subject, body, author, author_email;
  std::int64_t timestamp_unix = 0;
  std::vector<GitFile> files;
};

[[nodiscard]] base::Result<std::vector<GitCommit>> log_graph_inner(const workspace_access::ZorivuState& state,
                                                                   std::string_view cwd,
                                                                   std::optional<std::uint32_t> limit);
[[nodiscard]] std::vector<GitCommit> parse_log(std::string_view text, const std::vector<std::string>& remotes);
[[nodiscard]] std::vector<GitRefLabel> parse_decorations(std::string_view text,
                                                         const std::vector<std::string>& remotes);

[[nodiscard]] base::Result<GitCommitDetails> commit_details_inner(const workspace_access::ZorivuState& state,
                                                                  std::string_view cwd, const std::string& hash);
[[nodiscard]] std::vector<GitFile> parse_commit_files(std::string_view numstat, std::string_view name_status);
[[nodiscard]] base::Result<std::string> commit_diff_inner(const workspace_access::ZorivuState& state,
                                                          std::string_view cwd, const std::string& hash,
                                                          const std::string& path);

}  // namespace git
