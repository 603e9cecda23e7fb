#include "git/file_diff.h"

#include <filesystem>

#include <fmt/format.h>

#include "git/call_helpers.h"
#include "git/captured_run.h"
#include "workspace_access/path_resolution.h"

namespace git {
namespace {

base::Result<std::string> staged_diff(const std::filesystem::path& dir, const std::string& path) {
  return git_checked_limited(dir, GitPosture::Read, {"diff", "--staged", "--", path}, kLocalSecs, kDiffCap);
}

base::Result<std::string> unstaged_diff(const workspace_access::ZorivuState& state, const std::filesystem::path& dir,
                                        const std::string& path) {
  ASSIGN_OR_RETURN(std::string diff,
                   git_checked_limited(dir, GitPosture::Read, {"diff", "--", path}, kLocalSecs, kDiffCap));
  if (!is_blank(diff)) return diff;
  auto tracked = run_git_with_env(dir, GitPosture::Read, {"ls-files", "--error-unmatch", "--", path}, kLocalSecs,
                                  kReadCap, Trust::Untrusted);
  if (tracked && tracked->code == 0) return diff;
  // git reads an untracked path without looking where its folders lead: through a link to a
  // folder outside the workspace the no-index diff would read there. The parent must resolve
  // inside the code workspace; a link as the last name is diffed as a link.
  const std::filesystem::path joined = dir / path;
  const std::filesystem::path parent = joined.parent_path();
  const workspace_access::ScopedRoots view = state.scoped(workspace_core::Scope::Code);
  TRY(workspace_access::resolve_path(view, parent.string(), workspace_access::Reach::Extended));
  ASSIGN_OR_RETURN(GitRun run, run_git_with_env(dir, GitPosture::Read, {"diff", "--no-index", "--", "/dev/null", path},
                                                kLocalSecs, kDiffCap, Trust::Untrusted));
  if (run.code == 0 || run.code == 1) return std::move(run.stdout_text);
  return base::fail(git_error_message(run));
}

}  // namespace

base::Result<std::string> diff_inner(const workspace_access::ZorivuState& state, std::string_view cwd,
                                     const std::string& path, const std::optional<std::string>& mode) {
  ASSIGN_OR_RETURN(auto dir, scoped_dir(state, cwd));
  if (mode == "staged") return staged_diff(dir, path);
  if (mode == "unstaged") return unstaged_diff(state, dir, path);
  ASSIGN_OR_RETURN(std::string work, unstaged_diff(state, dir, path));
  ASSIGN_OR_RETURN(std::string staged, staged_diff(dir, path));
  if (is_blank(staged)) return work;
  if (!is_blank(work)) return staged + "\n" + work;
  return staged;
}

base::Result<std::string> show_head_inner(const workspace_access::ZorivuState& state, std::string_view cwd,
                                          const std::string& path) {
  TRY(validate_path(path));
  ASSIGN_OR_RETURN(auto dir, scoped_dir(state, cwd));
  // "./" makes the path relative to the working folder, as every other path of the file view
  // is, and keeps a leading "-" from reading as an option.
  return git_checked_limited(dir, GitPosture::Read, {"show", fmt::format("HEAD:./{}", path)}, kLocalSecs, kDiffCap);
}

}  // namespace git
