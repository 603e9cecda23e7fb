/*
 * Tells whether a folder lies in a git work tree and whether its repository has hooks, and creates
 * a repository where there is none. Each entry point resolves the folder first and then asks git;
 * the search for hooks goes on to the hooks folder on disk when the configuration names none.
 */
#include "git/probe.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "git/call_helpers.h"

namespace git {
namespace {

// A git that fails or does not start counts as "no". So does a bare repository, where git ends
// with 0 but prints "false".
bool inside_work_tree(const std::filesystem::path& dir) {
  auto run = run_git_with_env(dir, GitPosture::Read, {"rev-parse", "--is-inside-work-tree"}, kLocalSecs, kReadCap,
                              Trust::Untrusted);
  return run && run->code == 0 && trim_ws(run->stdout_text) == "true";
}

// stat follows links, so a hook that is a link to a script counts.
bool is_executable_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

}  // namespace

base::Result<bool> is_repo_inner(const workspace_access::ZorivuState& state, std::string_view cwd) {
  ASSIGN_OR_RETURN(auto dir, scoped_dir(state, cwd));
  return inside_work_tree(dir);
}

base::Status init_inner(const workspace_access::ZorivuState& state, std::string_view cwd) {
  ASSIGN_OR_RETURN(auto dir, scoped_dir(state, cwd));
  // Also true in a subfolder of a repository, so no nested one is created there.
  if (inside_work_tree(dir)) return {};
  // An error here is not reported: the plain init below runs after any failure and reports its
  // own.
  auto run = run_git_with_env(dir, GitPosture::Admin, {"init", "-b", "main"}, kLocalSecs, kReadCap, Trust::Untrusted);
  if (run && run->code == 0) return {};
  // A git without "-b" for init.
  TRY(git_checked_limited(dir, GitPosture::Admin, {"init"}, kLocalSecs, kReadCap));
  // HEAD may name a branch that has no commit yet, so this sets the first branch whatever the
  // user's default is.
  TRY(git_checked_limited(dir, GitPosture::Admin, {"symbolic-ref", "HEAD", "refs/heads/main"}, kLocalSecs, kReadCap));
  return {};
}

base::Result<bool> has_hooks_inner(const workspace_access::ZorivuState& state, std::string_view cwd) {
  ASSIGN_OR_RETURN(auto dir, scoped_dir(state, cwd));
  ASSIGN_OR_RETURN(GitRun config, run_git_with_env(dir, GitPosture::Read,
                                                   {"config", "--show-origin", "--get-regexp",
                                                    R"(^(core\.hookspath|hook\..+\.command)$)"},
                                                   kLocalSecs, kReadCap, Trust::Untrusted));
  // git config ends with 1 when nothing matches, so another code than 0 just leads on to the hooks
  // folder.
  if (config.code == 0) {
    for (std::string_view line : text_lines(config.stdout_text)) {
      const auto tab = line.find('\t');
      if (tab == std::string_view::npos) continue;
      // The runner's own "-c" settings (its hooks path for untrusted folders) are not the repository's.
      if (line.substr(0, tab).starts_with("command line:")) continue;
      // A line reads "file:.git/config", a tab, then "core.hookspath my-hooks"; the value is what
      // follows the first blank. A key with an empty value does not count.
      const std::string_view rest = line.substr(tab + 1);
      const auto blank = rest.find(' ');
      const std::string_view value = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
      if (!trim_ws(value).empty()) return true;
    }
  }
  ASSIGN_OR_RETURN(std::string common,
                   git_checked_limited(dir, GitPosture::Read, {"rev-parse", "--git-common-dir"}, kLocalSecs, kReadCap));
  // Linked work trees share the hooks of the common folder. Git may print it relative to `dir` or
  // absolute; an absolute path replaces `dir` when joined.
  const std::filesystem::path hooks = dir / std::filesystem::path(std::string(trim_ws(common))) / "hooks";
  std::error_code ec;
  std::filesystem::directory_iterator it(hooks, ec);
  // A missing or unreadable hooks folder counts as having no hooks.
  if (ec) return false;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& p = it->path();
    // git init can put sample hooks here with their executable bits set; git does not run them
    // under these names.
    if (p.extension() == ".sample") continue;
    if (is_executable_file(p)) return true;
  }
  return false;
}

}  // namespace git
