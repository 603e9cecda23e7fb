/*
 * Nearly every function here has the same shape: the access state and the page's `cwd` text come
 * first, then the command's own values, and the answer is a base::Status. Only the remote readers
 * return data, and list_remotes alone takes a ready directory in place of state and `cwd`. Every
 * result is [[nodiscard]], so a dropped failure draws a compiler diagnostic. Where a Trust is
 * taken it has no default, so each call site has to choose one.
 */
#pragma once
// The code_git_ commands that change a repository: staging, commits and resets; checkouts and
// tags; remotes; fetch, pull and push; merge, rebase, cherry-pick and revert. Each checks the
// page's values before git sees them, runs git through the hardened runner and answers nothing
// or one German message. `Trust::Trusted` (the page's per-call flag) lets the repository's hooks
// run; a conflict stays as git left it.
//
// Thread-safety: blocking bodies for a blocking-pool thread; no state between calls.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "git/runner.h"
#include "workspace_access/access_state.h"

namespace git {

using State = workspace_access::ZorivuState;

// reset_inner takes its mode as text, not as this type, so an unknown word can still reach it and
// has to be answered there.
enum class ResetMode { Soft, Mixed, Hard };
// A scoped enum does not convert, so this argument cannot be swapped unnoticed with the Trust that
// follows it in commit_inner.
enum class StageAll { No, Yes };
// push_inner takes this right before Trust; as with StageAll, mixing up the two does not compile.
enum class SetUpstream { No, Yes };

[[nodiscard]] base::Status stage_inner(const State& state, std::string_view cwd, const std::vector<std::string>& paths);
[[nodiscard]] base::Status unstage_inner(const State& state, std::string_view cwd,
                                         const std::vector<std::string>& paths);
[[nodiscard]] base::Status commit_inner(const State& state, std::string_view cwd, const std::string& message,
                                        StageAll stage_all, Trust trust);
[[nodiscard]] base::Status reset_inner(const State& state, std::string_view cwd, const std::string& hash,
                                       const std::string& mode);

[[nodiscard]] base::Status checkout_branch_inner(const State& state, std::string_view cwd, const std::string& name,
                                                 Trust trust);
[[nodiscard]] base::Status checkout_commit_inner(const State& state, std::string_view cwd, const std::string& hash,
                                                 Trust trust);
// Takes no Trust, unlike push_tag_inner, so a caller has no per-call way to allow hooks here. An
// absent `commit` or `message` stays distinguishable from an empty one.
[[nodiscard]] base::Status create_tag_inner(const State& state, std::string_view cwd, const std::string& name,
                                            const std::optional<std::string>& commit,
                                            const std::optional<std::string>& message);
[[nodiscard]] base::Status delete_tag_inner(const State& state, std::string_view cwd, const std::string& name);
[[nodiscard]] base::Status push_tag_inner(const State& state, std::string_view cwd,
                                          const std::optional<std::string>& remote, const std::string& name,
                                          Trust trust);

// No access state comes in, so nothing here can test `dir` against the shared folders; the caller
// must have settled that first.
[[nodiscard]] base::Result<std::vector<std::string>> list_remotes(const std::filesystem::path& dir);
[[nodiscard]] base::Result<std::vector<std::string>> remotes_inner(const State& state, std::string_view cwd);
// Absence has two layers: an error means the lookup failed, while a successful nullopt is an
// answer without a URL. Test the Result before the optional.
[[nodiscard]] base::Result<std::optional<std::string>> remote_url_inner(const State& state, std::string_view cwd,
                                                                        const std::optional<std::string>& remote);
[[nodiscard]] base::Status add_remote_inner(const State& state, std::string_view cwd, const std::string& name,
                                            const std::string& url);

[[nodiscard]] base::Status fetch_inner(const State& state, std::string_view cwd,
                                       const std::optional<std::string>& remote, Trust trust);
[[nodiscard]] base::Status pull_inner(const State& state, std::string_view cwd,
                                      const std::optional<std::string>& remote,
                                      const std::optional<std::string>& branch, Trust trust);
[[nodiscard]] base::Status push_inner(const State& state, std::string_view cwd,
                                      const std::optional<std::string>& remote,
                                      const std::optional<std::string>& branch, SetUpstream upstream, Trust trust);

// A failed status does not mean an unchanged repository: after a conflict the merge is still in
// progress, so reread the status. The same holds for the three commands below.
[[nodiscard]] base::Status merge_inner(const State& state, std::string_view cwd, const std::string& commit,
                                       Trust trust);
[[nodiscard]] base::Status rebase_inner(const State& state, std::string_view cwd, const std::string& commit,
                                        Trust trust);
[[nodiscard]] base::Status cherry_pick_inner(const State& state, std::string_view cwd, const std::string& hash,
                                             Trust trust);
[[nodiscard]] base::Status revert_inner(const State& state, std::string_view cwd, const std::string& hash, Trust trust);

}  // namespace git
