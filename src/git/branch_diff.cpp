#include "git/branch_diff.h"

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

#include <fmt/format.h>

#include "base/beside.h"
#include "base/component_path.h"
#include "base/utf8.h"
#include "git/call_helpers.h"
#include "git/captured_run.h"
#include "git/internal/patches.h"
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

void join_counts(std::vector<GitBranchDiffFile>& entries, const NumstatMap& map) {
  for (auto& e : entries) {
    if (auto it = map.find(e.path); it != map.end()) {
      e.additions = it->second.added;
      e.deletions = it->second.deleted;
      e.binary = it->second.binary;
    }
  }
}

base::Result<NumstatMap> numstat_listing(const std::filesystem::path& dir, const std::vector<std::string>& revs,
                                         const std::optional<std::string>& pathspec, bool& cut) {
  ASSIGN_OR_RETURN(GitRun counts, listing_run(dir, diff_listing_args("--numstat", revs, pathspec)));
  cut = cut || counts.truncated;
  return parse_numstat_z(raw_stdout(counts), counts.truncated);
}

// Name-status and numstat of one comparison, counts joined to the entries.
base::Result<std::vector<GitBranchDiffFile>> tracked_listing(const std::filesystem::path& dir,
                                                             const std::vector<std::string>& revs,
                                                             const std::optional<std::string>& pathspec, bool& cut) {
  // The two listings run side by side; the names' failure still comes first.
  bool counts_cut = false;
  base::Beside<base::Result<NumstatMap>> counts("git-numstat",
                                                [&] { return numstat_listing(dir, revs, pathspec, counts_cut); });
  ASSIGN_OR_RETURN(GitRun names, listing_run(dir, diff_listing_args("--name-status", revs, pathspec)));
  cut = cut || names.truncated;
  std::vector<GitBranchDiffFile> entries = parse_name_status_z(raw_stdout(names), names.truncated);
  auto& map = counts.get();
  if (!map) return base::fail(map.error());
  cut = cut || counts_cut;
  join_counts(entries, *map);
  return entries;
}

struct ComparisonPoint {
  std::optional<std::string> base_ref;
  std::string target;
  bool base_unknown = true;
  std::optional<std::filesystem::path> top;  // known from the first lookup, else asked later
};

const std::vector<std::string> kUpstreamArgs{"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"};

struct UpstreamAndTop {
  std::optional<std::string> upstream;
  std::optional<std::filesystem::path> top;
};

// One rev-parse names the work tree's top and then the upstream: git prints the top before it
// looks for the upstream, so a branch without one (git stops there) still yields the top. Any
// answer that does not read plainly falls back to the upstream run of its own, the top to
// show_toplevel later.
UpstreamAndTop upstream_and_top(const std::filesystem::path& dir) {
  std::vector<std::string> args{"rev-parse", "--show-toplevel"};
  args.insert(args.end(), kUpstreamArgs.begin() + 1, kUpstreamArgs.end());
  auto run = run_git_with_env(dir, GitPosture::Read, std::move(args), kLocalSecs, kReadCap, Trust::Untrusted);
  const auto apart = [&]() -> std::optional<UpstreamAndTop> {
    if (!run || !run->code || run->truncated) return std::nullopt;
    std::string_view out = run->stdout_text;
    if (!out.ends_with('\n')) return std::nullopt;
    out.remove_suffix(1);
    const std::size_t nl = out.find('\n');
    const std::string_view first = out.substr(0, nl);
    const std::string_view second = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    if (second.find('\n') != std::string_view::npos || (*run->code != 0 && nl != std::string_view::npos))
      return std::nullopt;
    // The top is cwd or a folder above it, so a line feed in cwd's path cannot split it wrongly.
    const std::string_view top = base::trim_unicode_white_space(first);
    if (top.empty() || !base::has_component_prefix(dir, std::filesystem::path(top))) return std::nullopt;
    UpstreamAndTop got{.top = std::filesystem::path(top)};
    if (const std::string_view name = trim_ws(second); *run->code == 0 && !name.empty())
      got.upstream = std::string(name);
    return got;
  };
  if (auto got = apart()) return *got;
  return {.upstream = git_single_line(dir, kUpstreamArgs)};
}

// A plain ref name (no revision syntax), for which merge-base's own "not a valid object name"
// means exactly that the name resolves to nothing.
bool plain_ref_name(std::string_view name) {
  if (name.empty() || name.find("..") != std::string_view::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f && std::string_view("^~:?*[]{}\\@").find(c) == std::string_view::npos;
  });
}

enum class Probe { Base, NoBase, Unresolved, Unclear };

// merge-base of a candidate and HEAD, read for all three outcomes the candidate walk needs, so
// that a resolving candidate costs one run instead of a rev-parse and a merge-base.
Probe probe_candidate(const std::filesystem::path& dir, const std::string& candidate, std::string& base) {
  if (!plain_ref_name(candidate)) return Probe::Unclear;
  auto run = run_git_with_env(dir, GitPosture::Read, {"merge-base", candidate, "HEAD"}, kLocalSecs, kReadCap,
                              Trust::Untrusted);
  if (!run || !run->code || run->truncated) return Probe::Unclear;
  const std::string_view line = trim_ws(run->stdout_text);
  if (*run->code == 0) {
    if (line.empty()) return Probe::NoBase;
    base = std::string(line);
    return Probe::Base;
  }
  // Exit 1: both names are commits without common history.
  if (*run->code == 1 && line.empty()) return Probe::NoBase;
  if (*run->code == 128 && run->stderr_text == fmt::format("fatal: Not a valid object name {}\n", candidate))
    return Probe::Unresolved;
  return Probe::Unclear;
}

base::Result<ComparisonPoint> comparison_point(const std::filesystem::path& dir) {
  std::vector<std::string> candidates;
  const auto add = [&](std::optional<std::string> c) {
    if (c && std::find(candidates.begin(), candidates.end(), *c) == candidates.end()) candidates.push_back(*c);
  };
  UpstreamAndTop first = upstream_and_top(dir);
  add(std::move(first.upstream));
  add(git_single_line(dir, {"symbolic-ref", "--quiet", "--short", "refs/remotes/origin/HEAD"}));
  for (const char* fixed : {"origin/main", "origin/master", "main", "master"}) add(std::string(fixed));
  for (const auto& c : candidates) {
    if (c.starts_with('-')) continue;
    std::string base;
    Probe probe = probe_candidate(dir, c, base);
    if (probe == Probe::Unclear) {
      // The two steps one by one: does the name resolve, then its merge base.
      if (!ref_commit(dir, c)) continue;
      auto line = git_single_line(dir, {"merge-base", c, "HEAD"});
      probe = line ? Probe::Base : Probe::NoBase;
      if (line) base = std::move(*line);
    }
    if (probe == Probe::Unresolved) continue;
    if (probe == Probe::Base)
      return ComparisonPoint{.base_ref = c, .target = base, .base_unknown = false, .top = std::move(first.top)};
    break;
  }
  if (auto head = ref_commit(dir, "HEAD")) return ComparisonPoint{.target = *head, .top = std::move(first.top)};
  if (auto empty = git_single_line(dir, {"hash-object", "-t", "tree", "--no-filters", "/dev/null"}))
    return ComparisonPoint{.target = *empty, .top = std::move(first.top)};
  return base::fail("Der Vergleichsstand für den Branch-Diff fehlt.");
}

constexpr std::size_t kCombinedCap = 16'777'216;
constexpr std::string_view kLiteralTop = ":(top,literal)";

// Whether listings from a subfolder stay inside it (diff.relative, false when unset); read as set
// when the setting cannot be read.
bool diff_is_relative(const std::filesystem::path& dir) {
  auto run = run_git_with_env(dir, GitPosture::Read, {"config", "--type=bool", "--get", "diff.relative"}, kLocalSecs,
                              kReadCap, Trust::Untrusted);
  if (!run || !run->code || run->truncated) return true;
  if (*run->code == 1) return !run->stdout_text.empty();
  return *run->code != 0 || run->stdout_text != "false\n";
}

// Patterns in the environment change how git reads every pathspec, a ":(top,literal)" one too.
bool pathspecs_read_plainly() {
  for (const char* name :
       {"GIT_ICASE_PATHSPECS", "GIT_GLOB_PATHSPECS", "GIT_NOGLOB_PATHSPECS", "GIT_LITERAL_PATHSPECS"})
    if (std::getenv(name) != nullptr) return false;
  return true;
}

enum class Pieces { No, Yes };
enum class StandIn { No, Yes };

// One diff run asked for its raw listing, its numstat and, with pieces, its patch text together
// ("--raw --numstat -p -z") stands in for the two listing runs of the same comparison: its raw
// records are the name-status records behind their modes and hashes, its numstat section is the
// numstat run's output byte for byte. It runs where the listing runs would, with their
// arguments, so an answer that would not read the same (a failed run, a listing over its cap, a
// replaced byte) leaves the listing runs to git. Its patch text stands in for a batch run of the
// tracked patches where it is sure to show what that run would print (internal::batch_output),
// and only when its paths are the listings' from any folder (cwd is the top or diff.relative is
// off) and pathspecs are read as written; other batches run as they are.
class CombinedDiff {
 public:
  CombinedDiff(const std::filesystem::path& dir, const std::vector<std::string>& revs,
               const std::optional<std::string>& pathspec, Pieces pieces) {
    std::vector<std::string> args = kDiffHead;
    args.emplace_back("--raw");
    args.emplace_back("--numstat");
    if (pieces == Pieces::Yes) args.emplace_back("-p");
    args.emplace_back("-z");
    args.insert(args.end(), revs.begin(), revs.end());
    args.emplace_back("--");
    if (pathspec) args.push_back(*pathspec);
    auto run = run_git_with_env(dir, GitPosture::Read, std::move(args), kLocalSecs, kCombinedCap, Trust::Untrusted);
    if (!run || run->code != 0) return;
    run_ = std::move(*run);
    auto parts = internal::split_combined_diff(raw_stdout(*run_), run_->truncated);
    if (!parts || parts->name_status.size() > kNumstatCap || parts->numstat.size() > kNumstatCap) return;
    listing_ = parse_name_status_z(parts->name_status, false);
    counts_ = parse_numstat_z(parts->numstat, false);
    if (pieces == Pieces::Yes && parts->patch) pieces_ = internal::whole_diff_pieces(*parts->patch, parts->records);
  }
  CombinedDiff(const CombinedDiff&) = delete;
  CombinedDiff& operator=(const CombinedDiff&) = delete;

  // The tracked entries as the name-status run would list them, in output order.
  [[nodiscard]] const std::optional<std::vector<GitBranchDiffFile>>& listing() const { return listing_; }
  // The counts as the numstat run would print them; there whenever the listing is.
  [[nodiscard]] const std::optional<NumstatMap>& counts() const { return counts_; }

  // The tracked patches, batches for which the patch text stands in (when `stand_in` allows it)
  // taken from it, the others from git.
  [[nodiscard]] base::Status attach(const std::filesystem::path& dir, const std::vector<std::string>& revs,
                                    std::vector<GitBranchDiffFile>& entries, StandIn stand_in) const {
    const internal::PatchRun batch = [&](std::vector<std::string> args, std::size_t cap) -> base::Result<GitRun> {
      if (pieces_ && stand_in == StandIn::Yes) {
        if (auto out = internal::batch_output(*pieces_, args)) {
          // Kept and marked exactly as the runner keeps a run's output at its cap.
          CaptureBuffer kept(cap);
          kept.push(*out);
          return GitRun{.stdout_text = kept.snapshot(), .code = 0, .truncated = kept.cut()};
        }
      }
      return run_git_with_env(dir, GitPosture::Read, std::move(args), kLocalSecs, cap, Trust::Untrusted);
    };
    return internal::attach_tracked_patches_with(batch, revs, entries);
  }

 private:
  std::optional<GitRun> run_;  // owns the text the pieces point into
  std::optional<std::vector<GitBranchDiffFile>> listing_;
  std::optional<NumstatMap> counts_;
  std::optional<std::vector<internal::WholeDiffPiece>> pieces_;
};

}  // namespace

namespace internal {

namespace {

constexpr std::string_view kReplaced = "\xEF\xBF\xBD";

// The next NUL-ended field at `at`, moving `at` past it; nothing at the end of the text or when
// the last field has no NUL.
std::optional<std::string_view> next_field(std::string_view text, std::size_t& at) {
  const std::size_t nul = text.find('\0', at);
  if (nul == std::string_view::npos) return std::nullopt;
  const std::string_view field = text.substr(at, nul - at);
  at = nul + 1;
  return field;
}

// Every line of a patch text is one git prints inside a file's patch: a header, a mode, rename or
// index line, a hunk line or the binary line.
bool plain_patch_lines(std::string_view text) {
  static constexpr std::string_view kLineStarts[] = {"diff --git ",
                                                     "old mode ",
                                                     "new mode ",
                                                     "deleted file mode ",
                                                     "new file mode ",
                                                     "similarity index ",
                                                     "rename from ",
                                                     "rename to ",
                                                     "index ",
                                                     "Binary files ",
                                                     "@@ ",
                                                     " ",
                                                     "+",
                                                     "-",
                                                     "\\"};
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t nl = text.find('\n', at);
    const std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (std::none_of(std::begin(kLineStarts), std::end(kLineStarts),
                     [&](std::string_view start) { return line.starts_with(start); }))
      return false;
    at = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  return true;
}

// Whether a pathspec of a batch reaches a path: the path itself or a folder above it.
bool reaches(const std::vector<std::string_view>& specs, std::string_view path) {
  return std::any_of(specs.begin(), specs.end(), [&](std::string_view s) {
    return path == s || (path.starts_with(s) && path.size() > s.size() && path[s.size()] == '/');
  });
}

}  // namespace

std::optional<CombinedParts> split_combined_diff(std::string_view text, bool cut) {
  CombinedParts parts;
  std::size_t at = 0;
  // Raw records: ":MODE MODE HASH HASH STATUS", then one path, or two for a rename or copy.
  while (at < text.size() && text[at] == ':') {
    const auto head = next_field(text, at);
    if (!head) return std::nullopt;
    const std::size_t space = head->rfind(' ');
    if (space == std::string_view::npos || space + 1 >= head->size()) return std::nullopt;
    const std::string_view status = head->substr(space + 1);
    RawRecord record{.status = status.front()};
    const auto first = next_field(text, at);
    if (!first || first->empty()) return std::nullopt;
    record.path = *first;
    if (record.status == 'R' || record.status == 'C') {
      const auto second = next_field(text, at);
      if (!second || second->empty()) return std::nullopt;
      record.old_path = record.path;
      record.path = *second;
    }
    parts.name_status.append(status);
    parts.name_status += '\0';
    if (record.old_path) {
      parts.name_status.append(*record.old_path);
      parts.name_status += '\0';
    }
    parts.name_status.append(record.path);
    parts.name_status += '\0';
    parts.records.push_back(record);
  }
  // Numstat records: "ADDED\tDELETED\tPATH", or "ADDED\tDELETED\t" and two paths.
  const std::size_t numstat_start = at;
  while (at < text.size() && text[at] != '\0') {
    const auto field = next_field(text, at);
    if (!field) return std::nullopt;
    const std::size_t t1 = field->find('\t');
    const std::size_t t2 = t1 == std::string_view::npos ? t1 : field->find('\t', t1 + 1);
    if (t2 == std::string_view::npos) return std::nullopt;
    if (t2 + 1 == field->size()) {
      for (int k = 0; k < 2; ++k) {
        const auto path = next_field(text, at);
        if (!path || path->empty()) return std::nullopt;
      }
    }
  }
  parts.numstat = text.substr(numstat_start, at - numstat_start);
  // Replaced bytes would hide the lengths the listing runs would print.
  if (text.substr(0, at).find(kReplaced) != std::string_view::npos) return std::nullopt;
  // The patch text follows one NUL; without it there is none (no change, or none asked for).
  if (at < text.size()) parts.patch = text.substr(at + 1);
  if (cut) {
    // Only the patch text may have been cut, and then it stands in for nothing.
    if (!parts.patch) return std::nullopt;
    parts.patch.reset();
  }
  return parts;
}

std::optional<std::vector<WholeDiffPiece>> whole_diff_pieces(std::string_view patch,
                                                             const std::vector<RawRecord>& records) {
  // Replaced bytes would hide the lengths of git's own output.
  if (patch.find(kReplaced) != std::string_view::npos || !plain_patch_lines(patch)) return std::nullopt;
  if (!patch.empty() && !patch.starts_with("diff --git ")) return std::nullopt;
  const std::vector<std::string_view> cut = cut_pieces(patch, false);
  if (cut.size() != records.size()) return std::nullopt;
  std::vector<WholeDiffPiece> out;
  for (std::size_t i = 0; i < cut.size(); ++i) {
    const RawRecord& r = records[i];
    // A type change prints two pieces, an unmerged path a line of its own; a copy never forms
    // with -M alone.
    if (std::string_view("ADMR").find(r.status) == std::string_view::npos) return std::nullopt;
    // One piece per record in the listing's order, each under its own names (a quoted name
    // reads otherwise).
    const std::string_view header = cut[i].substr(0, cut[i].find('\n'));
    if (header != fmt::format("diff --git a/{} b/{}", r.old_path.value_or(r.path), r.path)) return std::nullopt;
    out.push_back({.path = r.path, .old_path = r.old_path, .status = r.status, .text = cut[i]});
  }
  return out;
}

std::optional<std::string> batch_output(const std::vector<WholeDiffPiece>& pieces,
                                        const std::vector<std::string>& args) {
  const auto dashes = std::find(args.begin(), args.end(), "--");
  if (dashes == args.end()) return std::nullopt;
  std::vector<std::string_view> specs;
  for (auto it = dashes + 1; it != args.end(); ++it) {
    if (!it->starts_with(kLiteralTop)) return std::nullopt;
    specs.push_back(std::string_view(*it).substr(kLiteralTop.size()));
  }
  // git limits a diff to the pathspecs before it looks for renames, among the added and deleted
  // files it kept. A batch that keeps all of the whole diff's (a rename's two sides count as
  // one deleted and one added file) pairs them as the whole diff did, one that keeps none of them
  // has no rename to find; any other could pair them otherwise.
  std::size_t sides = 0, kept = 0;
  std::string out;
  for (const auto& p : pieces) {
    const bool here = reaches(specs, p.path);
    if (p.status == 'R') {
      const bool there = reaches(specs, *p.old_path);
      if (here != there) return std::nullopt;
      sides += 2;
      kept += here ? 2 : 0;
    } else if (p.status == 'A' || p.status == 'D') {
      ++sides;
      kept += here ? 1 : 0;
    }
    if (here) out += p.text;
  }
  if (kept != 0 && kept != sides) return std::nullopt;
  return out;
}

}  // namespace internal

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

base::Result<GitBranchDiff> branch_diff_inner(const workspace_access::ZorivuState& state, std::string_view cwd) {
  ASSIGN_OR_RETURN(auto dir, scoped_dir(state, cwd));
  // The untracked listing depends on nothing the others find: it runs beside them, its answer
  // taken where it always was.
  base::Beside<base::Result<GitRun>> untracked("git-untracked", [&dir] {
    return listing_run(dir, {"ls-files", "--others", "--exclude-standard", "--full-name", "-z", "--", ":/"});
  });
  ASSIGN_OR_RETURN(ComparisonPoint point, comparison_point(dir));
  GitBranchDiff d;
  d.base_ref = point.base_ref;
  d.target = point.target;
  d.base_unknown = point.base_unknown;
  const std::vector<std::string> revs{d.target};
  const bool at_top = point.top && base::components_equal(dir, *point.top);
  // Read while the diff runs: it decides only whether the patch text stands in for the batches.
  std::optional<base::Beside<bool>> relative;
  if (!at_top) relative.emplace("git-diff-relative", [&dir] { return diff_is_relative(dir); });
  const CombinedDiff whole(dir, revs, std::nullopt, Pieces::Yes);
  const bool batches = pathspecs_read_plainly() && (at_top || !relative->get());
  std::vector<GitBranchDiffFile> entries;
  std::optional<NumstatMap> asked;
  const NumstatMap* counts = nullptr;
  if (whole.listing()) {
    entries = *whole.listing();
    counts = &*whole.counts();
  } else {
    ASSIGN_OR_RETURN(GitRun names, listing_run(dir, diff_listing_args("--name-status", revs, std::nullopt)));
    d.listing_truncated = names.truncated;
    entries = parse_name_status_z(raw_stdout(names), names.truncated);
  }
  // The numstat run, when the counts did not come with the listing. It comes before any later
  // failure, so a failing numstat run stays the answer it always was.
  const auto numstat = [&]() -> base::Status {
    if (counts) return {};
    ASSIGN_OR_RETURN(asked, numstat_listing(dir, revs, std::nullopt, d.listing_truncated));
    counts = &*asked;
    return {};
  };
  const base::Result<GitRun>& others = untracked.get();
  if (!others) {
    TRY(numstat());
    return base::fail(others.error());
  }
  d.listing_truncated = d.listing_truncated || others->truncated;
  for (std::string_view p : z_fields(raw_stdout(*others), others->truncated)) {
    if (p.empty()) continue;
    entries.push_back(GitBranchDiffFile{.path = std::string(p), .status = "U"});
  }
  // Listed paths are relative to the top of the work tree, whatever folder cwd names.
  if (!point.top) {
    auto asked_top = show_toplevel(dir);
    if (!asked_top) {
      TRY(numstat());
      return base::fail(asked_top.error());
    }
    point.top = std::move(*asked_top);
  }
  const std::filesystem::path& top = *point.top;
  std::vector<GitBranchDiffFile> rest = sort_and_split(entries);
  TRY(numstat());
  join_counts(entries, *counts);
  join_counts(rest, *counts);
  count_overflow_untracked(top, rest);
  attach_untracked_patches(top, entries);
  TRY(whole.attach(dir, revs, entries, batches ? StandIn::Yes : StandIn::No));
  enforce_patch_budget(entries);
  d.overflow = overflow_of(rest);
  d.files = std::move(entries);
  return d;
}

base::Result<std::string> branch_file_diff_inner(const workspace_access::ZorivuState& state, std::string_view cwd,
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
    const workspace_access::ScopedRoots view = state.scoped(workspace_core::Scope::Code);
    TRY(workspace_access::resolve_path(view, (top / path).parent_path().string(), workspace_access::Reach::Extended));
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
  const std::vector<std::string> revs{from, to};
  std::vector<GitBranchDiffFile> entries;
  if (const CombinedDiff whole(dir, revs, pathspec, Pieces::No); whole.listing()) {
    entries = *whole.listing();
    join_counts(entries, *whole.counts());
  } else {
    ASSIGN_OR_RETURN(entries, tracked_listing(dir, revs, pathspec, d.listing_truncated));
  }
  std::vector<GitBranchDiffFile> rest = sort_and_split(entries);
  if (patches == WithPatches::Yes) {
    TRY(attach_tracked_patches(dir, revs, entries));
    enforce_patch_budget(entries);
  }
  d.overflow = overflow_of(rest);
  d.files = std::move(entries);
  return d;
}

}  // namespace git
