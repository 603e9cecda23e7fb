/*
 * Lists, creates, renames and deletes local branches by running git in a folder resolved through
 * scoped_dir. Listing uses the Read posture and turns the tab-separated output into records, while
 * the three changing calls use Admin. Names given by the caller pass validate_token before git
 * runs, and a failed step returns its error at once.
 */
#include "git/branches.h"

#include "git/call_helpers.h"

namespace git {

// Takes lines of name, tab, unix time, tab, author: "main\t1700000000\tdev" gives all three
// fields. A line without tabs still yields a branch, with time 0 and no author.
std::vector<GitBranch> parse_branches(std::string_view text) {
  std::vector<GitBranch> all;
  for (std::string_view line : text_lines(text)) {
    const auto t1 = line.find('\t');
    const std::string_view name = trim_ws(line.substr(0, t1));
    if (name.empty()) continue;
    GitBranch b{std::string(name), 0, {}};
    if (t1 != std::string_view::npos) {
      const std::string_view rest = line.substr(t1 + 1);
      const auto t2 = rest.find('\t');
      b.last_commit_unix = parse_i64(trim_ws(rest.substr(0, t2)));
      // Only the first two tabs separate, so a tab inside an author name stays in it.
      if (t2 != std::string_view::npos) b.last_author = trim_ws(rest.substr(t2 + 1));
    }
    all.push_back(std::move(b));
  }
  return all;
}

base::Result<GitBranches> branches_inner(const workspace_access::ZorivuState& state, std::string_view cwd) {
  ASSIGN_OR_RETURN(auto dir, scoped_dir(state, cwd));
  GitBranches b;
  // A failure here leaves current empty instead of failing the call, as in a repository without
  // commits, where HEAD resolves to nothing. A detached HEAD reads as "HEAD".
  if (auto current =
          git_checked_limited(dir, GitPosture::Read, {"rev-parse", "--abbrev-ref", "HEAD"}, kLocalSecs, kReadCap))
    b.current = trim_ws(*current);
  ASSIGN_OR_RETURN(std::string list,
                   git_checked_limited(dir, GitPosture::Read,
                                       {"for-each-ref", "--sort=-committerdate", "refs/heads/",
                                        "--format=%(refname:short)%09%(committerdate:unix)%09%(authorname)"},
                                       kLocalSecs, kReadCap));
  b.all = parse_branches(list);
  return b;
}

base::Status create_branch_inner(const workspace_access::ZorivuState& state, std::string_view cwd,
                                 const std::string& name, const std::optional<std::string>& start_point) {
  TRY(validate_token(name, "Der Branch-Name"));
  ASSIGN_OR_RETURN(auto dir, scoped_dir(state, cwd));
  std::vector<std::string> args{"branch", name};
  // Without a start point git branches from HEAD.
  if (start_point) {
    TRY(validate_token(*start_point, "Der Startpunkt"));
    args.push_back(*start_point);
  }
  TRY(git_checked_limited(dir, GitPosture::Admin, std::move(args), kLocalSecs, kReadCap));
  return {};
}

base::Status rename_branch_inner(const workspace_access::ZorivuState& state, std::string_view cwd,
                                 const std::string& name, const std::string& new_name) {
  TRY(validate_token(name, "Der Branch-Name"));
  TRY(validate_token(new_name, "Der neue Branch-Name"));
  ASSIGN_OR_RETURN(auto dir, scoped_dir(state, cwd));
  TRY(git_checked_limited(dir, GitPosture::Admin, {"branch", "-m", name, new_name}, kLocalSecs, kReadCap));
  return {};
}

base::Status delete_branch_inner(const workspace_access::ZorivuState& state, std::string_view cwd,
                                 const std::string& name, DeleteMode mode) {
  TRY(validate_token(name, "Der Branch-Name"));
  ASSIGN_OR_RETURN(auto dir, scoped_dir(state, cwd));
  // -d makes git refuse a branch that is not fully merged; -D drops that check.
  TRY(git_checked_limited(dir, GitPosture::Admin, {"branch", mode == DeleteMode::Force ? "-D" : "-d", name}, kLocalSecs,
                          kReadCap));
  return {};
}

}  // namespace git
