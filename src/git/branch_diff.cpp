#include "git/branch_diff.h"

#include "git/call_helpers.h"
#include "git/error_message.h"
#include "git/patches.h"
#include "git/runner.h"
#include "workspace_access/path_resolution.h"

namespace git {
namespace {

constexpr std::size_t kFileDiffCap = 5'242'880;

const std::vector<std::string> kDiffHead{"-c",         "core.quotepath=false", "diff",           "-M",
                                         "--no-color", "--src-prefix=a/",      "--dst-prefix=b/"};

// A listing run: a refusal or failure to start is the runner's text, a bad exit git's.
base::Result<GitRun> listing_run(const std::filesystem::path& dir, std::vector<std::string> args) {
  ASSIGN_OR_RETURN(GitRun run,
                   run_git_with_env(dir, GitPosture::Read, std::move(args), kLocalSecs, kNumstatCap, Trust::Untrusted));
  if (run.code != 0) return base::fail(git_error_message(run));
  return run;
}

std::vector<std::string> diff_listing_args(std::string_view mode, const std::vector<std::string>& revs,
                                           const std::optional<std::string>& pathspec) {
  std::vector<std::string> a = kDiffHead;
  a.emplace_back(mode);
  a.emplace_back("-z");
  a.insert(a.end(), revs.begin(), revs.end());
  if (pathspec) {
    a.emplace_back("--");
    a.push_back(*pathspec);
  }
  return a;
}

// Name-status and numstat of one comparison, counts joined to the entries.
base::Result<std::vector<GitBranchDiffFile>> tracked_listing(const std::filesystem::path& dir,
                                                             const std::vector<std::string>& revs,
                                                             const std::optional<std::string>& pathspec, bool& cut) {
  ASSIGN_OR_RETURN(GitRun names, listing_run(dir, diff_listing_args("--name-status", revs, pathspec)));
  ASSIGN_OR_RETURN(GitRun counts, listing_run(dir, diff_listing_args("--numstat", revs, pathspec)));
  cut = cut || names.truncated || counts.truncated;
  std::vector<GitBranchDiffFile> entries = parse_name_status_z(raw_stdout(names), names.truncated);
  const NumstatMap map = parse_numstat_z(raw_stdout(counts), counts.truncated);
  for (auto& e : entries) {
    if (auto it = map.find(e.path); it != map.end()) {
      e.additions = it->second.added;
      e.deletions = it->second.deleted;
      e.binary = it->second.binary;
    }
  }
  return entries;
}

struct ComparisonPoint {
  std::optional<std::string> base_ref;
  std::string target;
  bool base_unknown = true;
};

base::Result<ComparisonPoint> comparison_point(const std::filesystem::path& dir) {
  std::vector<std::string> candidates;
  const auto add = [&](std::optional<std::string> c) {
    if (c && std::find(candidates.begin(), candidates.end(), *c) == candidates.end()) candidates.push_back(*c);
  };
  add(git_single_line(dir, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"}));
  add(git_single_line(dir, {"symbolic-ref", "--quiet", "--short", "refs/remotes/origin/HEAD"}));
  for (const char* fixed : {"origin/main", "origin/master", "main", "master"}) add(std::string(fixed));
  for (const auto& c : candidates) {
    if (c.starts_with('-')) continue;
    if (!ref_commit(dir, c)) continue;
    if (auto base = git_single_line(dir, {"merge-base", c, "HEAD"}))
      return ComparisonPoint{.base_ref = c, .target = *base, .base_unknown = false};
    break;
  }
  if (auto head = ref_commit(dir, "HEAD")) return ComparisonPoint{.target = *head};
  if (auto empty = git_single_line(dir, {"hash-object", "-t", "tree", "--no-filters", "/dev/null"}))
    return ComparisonPoint{.target = *empty};
  return base::fail("Der Vergleichsstand für den Branch-Diff fehlt.");
}

}  // namespace

std::vector<GitBranchDiffFile> parse_name_status_z(std::string_view text, bool cut) {
  const std::vector<std::string_view> f = z_fields(text, cut);
  std::vector<GitBranchDiffFile> out;
  std::size_t i = 0;
  while (i < f.size()) {
    if (f[i].empty()) {
      ++i;
      continue;
    }
    const char letter = f[i].front();
    if (i + 1 >= f.size()) break;
    GitBranchDiffFile e;
    if (letter == 'R' || letter == 'C') {
      if (i + 2 >= f.size()) break;
      e.old_path = std::string(f[i + 1]);
      e.path = std::string(f[i + 2]);
      e.status = std::string(1, letter);
      i += 3;
    } else {
      e.path = std::string(f[i + 1]);
      e.status = letter == 'U' ? "M" : std::string(1, letter);
      i += 2;
    }
    out.push_back(std::move(e));
  }
  return out;
}

NumstatMap parse_numstat_z(std::string_view text, bool cut) {
  const std::vector<std::string_view> f = z_fields(text, cut);
  NumstatMap map;
  std::size_t i = 0;
  while (i < f.size()) {
    const std::string_view field = f[i];
    const std::size_t t1 = field.find('\t');
    const std::size_t t2 = t1 == std::string_view::npos ? t1 : field.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) {
      ++i;
      continue;
    }
    const std::string_view added = field.substr(0, t1);
    const std::string_view deleted = field.substr(t1 + 1, t2 - t1 - 1);
    const std::string_view rest = field.substr(t2 + 1);
    std::string key;
    if (rest.empty()) {
      if (i + 2 >= f.size()) break;
      key = std::string(f[i + 2]);
      i += 3;
    } else {
      key = std::string(rest);
      ++i;
    }
    map[std::move(key)] = NumstatCounts{parse_u32(added), parse_u32(deleted), added == "-" || deleted == "-"};
  }
  return map;
}

base::Result<GitBranchDiff> branch_diff_inner(const zorivu::ZorivuState& state, std::string_view cwd) {
  ASSIGN_OR_RETURN(auto dir, scoped_dir(state, cwd));
  ASSIGN_OR_RETURN(ComparisonPoint point, comparison_point(dir));
  GitBranchDiff d;
  d.base_ref = point.base_ref;
  d.target = point.target;
  d.base_unknown = point.base_unknown;
  ASSIGN_OR_RETURN(std::vector<GitBranchDiffFile> entries,
                   tracked_listing(dir, {d.target}, std::nullopt, d.listing_truncated));
  ASSIGN_OR_RETURN(GitRun others,
                   listing_run(dir, {"ls-files", "--others", "--exclude-standard", "--full-name", "-z", "--", ":/"}));
  d.listing_truncated = d.listing_truncated || others.truncated;
  for (std::string_view p : z_fields(raw_stdout(others), others.truncated)) {
    if (p.empty()) continue;
    entries.push_back(GitBranchDiffFile{.path = std::string(p), .status = "U"});
  }
  // Listed paths are relative to the top of the work tree, whatever folder cwd names.
  ASSIGN_OR_RETURN(std::filesystem::path top, show_toplevel(dir));
  std::vector<GitBranchDiffFile> rest = sort_and_split(entries);
  count_overflow_untracked(top, rest);
  attach_untracked_patches(top, entries);
  TRY(attach_tracked_patches(dir, {d.target}, entries));
  enforce_patch_budget(entries);
  d.overflow = overflow_of(rest);
  d.files = std::move(entries);
  return d;
}

base::Result<std::string> branch_file_diff_inner(const zorivu::ZorivuState& state, std::string_view cwd,
                                                 const std::string& target, const std::string& path,
                                                 const std::optional<std::string>& old_path, bool untracked) {
  TRY(validate_hash(target));
  TRY(validate_path(path));
  if (old_path) TRY(validate_path(*old_path));
  ASSIGN_OR_RETURN(auto dir, scoped_dir(state, cwd));
  if (untracked) {
    ASSIGN_OR_RETURN(std::filesystem::path top, show_toplevel(dir));
    // git reads a no-index path wherever it leads: its folder must resolve inside the code
    // workspace before git runs, so "~/.ssh/id_rsa" or a link out is never read.
    const zorivu::ScopedRoots view = state.scoped(zorivu::Scope::Code);
    TRY(zorivu::resolve_path(view, (top / path).parent_path().string(), zorivu::Reach::Extended));
    ASSIGN_OR_RETURN(GitRun run, run_git_with_env(top, GitPosture::Read,
                                                  {"diff", "--no-index", "--no-color", "--", "/dev/null", path},
                                                  kLocalSecs, kFileDiffCap, Trust::Untrusted));
    if (run.code == 0 || run.code == 1) return std::move(run.stdout_text);
    return base::fail(git_error_message(run));
  }
  std::vector<std::string> args = kDiffHead;
  args.push_back(target);
  args.emplace_back("--");
  if (old_path) args.push_back(":(top,literal)" + *old_path);
  args.push_back(":(top,literal)" + path);
  return git_checked_limited(dir, GitPosture::Read, std::move(args), kLocalSecs, kFileDiffCap);
}

base::Result<GitBranchDiff> tree_diff(const std::filesystem::path& dir, const std::string& from, const std::string& to,
                                      const std::optional<std::string>& path, WithPatches patches) {
  std::optional<std::string> pathspec;
  if (path) pathspec = ":(top,literal)" + *path;
  GitBranchDiff d;
  d.target = from;
  ASSIGN_OR_RETURN(std::vector<GitBranchDiffFile> entries,
                   tracked_listing(dir, {from, to}, pathspec, d.listing_truncated));
  std::vector<GitBranchDiffFile> rest = sort_and_split(entries);
  if (patches == WithPatches::Yes) {
    TRY(attach_tracked_patches(dir, {from, to}, entries));
    enforce_patch_budget(entries);
  }
  d.overflow = overflow_of(rest);
  d.files = std::move(entries);
  return d;
}

}  // namespace git
