#include "git/branch_diff.h"

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

#include <fmt/format.h>

#include "base/beside.h"
#include "base/component_path.h"
#include "base/utf8.h"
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

constexpr std::size_t kWholeDiffCap = 16'777'216;
constexpr std::string_view kLiteralTop = ":(top,literal)";

// The two diff settings the whole-tree diff depends on: whether git refreshes the index before
// it lists a diff (diff.autoRefreshIndex, true when unset; without the refresh, a file whose stat
// changed but whose content did not is in git's listings but has no piece in its patch output),
// and whether listings from a subfolder stay inside it (diff.relative, false when unset). Both
// read as unusable when the setting cannot be read.
struct DiffSettings {
  bool refreshes = false;
  bool relative = true;
};

DiffSettings diff_settings(const std::filesystem::path& dir) {
  auto run = run_git_with_env(dir, GitPosture::Read,
                              {"config", "-z", "--type=bool", "--get-regexp", R"(^diff\.(autorefreshindex|relative)$)"},
                              kLocalSecs, kReadCap, Trust::Untrusted);
  if (!run || !run->code || run->truncated) return {};
  if (*run->code == 1)
    return run->stdout_text.empty() ? DiffSettings{.refreshes = true, .relative = false} : DiffSettings{};
  if (*run->code != 0) return {};
  DiffSettings got{.refreshes = true, .relative = false};
  // "-z": each entry is the key, a line feed, the value and a NUL; the last one of a key counts.
  for (std::string_view entry : z_fields(run->stdout_text, false)) {
    if (entry.empty()) continue;
    const std::size_t nl = entry.find('\n');
    if (nl == std::string_view::npos) return {};
    const std::string_view key = entry.substr(0, nl);
    const std::string_view value = entry.substr(nl + 1);
    if (value != "true" && value != "false") return {};
    (key == "diff.relative" ? got.relative : got.refreshes) = value == "true";
  }
  return got;
}

// One diff over the whole tree against the target stands in for three kinds of run when its
// output shows exactly what they would print: the name-status listing (each piece's header and
// mode lines name its file and status), the numstat listing (each piece's hunks count its lines)
// and the batch runs of the tracked patches (a batch's output is the pieces its pathspecs
// reach; the batches keep their caps, reruns and hand-out). It runs in the top of the work tree,
// where git names paths as the listings do from any folder of it unless diff.relative is set.
// That holds when cwd is the top or diff.relative is off, when pathspecs match case by case
// (no GIT_ICASE_PATHSPECS), when git refreshes the index first, when the output reads as one
// plain patch per file (no rename, no type change, no unmerged or submodule lines, no quoted
// name) and when no rename could form inside a batch (not both added and deleted files);
// otherwise git runs as the listing asks.
class WholeDiff {
 public:
  WholeDiff(const std::filesystem::path& dir, const std::optional<std::filesystem::path>& top,
            const std::string& target) {
    if (!top || std::getenv("GIT_ICASE_PATHSPECS") != nullptr) return;
    const bool at_top = base::components_equal(dir, *top);
    // The settings are read while the diff runs: they decide only whether its output is used.
    base::Beside<DiffSettings> settings("git-diff-settings", [&] { return diff_settings(dir); });
    std::vector<std::string> args = kDiffHead;
    args.push_back(target);
    args.emplace_back("--");
    auto run = run_git_with_env(*top, GitPosture::Read, std::move(args), kLocalSecs, kWholeDiffCap, Trust::Untrusted);
    const DiffSettings& s = settings.get();
    if (!s.refreshes || (!at_top && s.relative) || !run || run->code != 0 || run->truncated) return;
    run_ = std::move(*run);
    auto listed = internal::whole_diff_listing(run_->stdout_text);
    if (!listed) return;
    std::size_t name_status_bytes = 0;
    bool added = false, deleted = false;
    for (const auto& f : *listed) {
      name_status_bytes += f.path.size() + 3;
      added = added || f.status == "A";
      deleted = deleted || f.status == "D";
    }
    if ((added && deleted) || name_status_bytes > kNumstatCap) return;
    std::vector<const GitBranchDiffFile*> tracked;
    for (const auto& f : *listed) tracked.push_back(&f);
    pieces_ = internal::whole_diff_pieces(run_->stdout_text, tracked);
    if (pieces_) listing_ = std::move(*listed);
  }
  WholeDiff(const WholeDiff&) = delete;
  WholeDiff& operator=(const WholeDiff&) = delete;

  // The tracked entries as the name-status run would list them, in output order.
  [[nodiscard]] const std::optional<std::vector<GitBranchDiffFile>>& listing() const { return listing_; }

  // The counts numstat would print for every tracked entry, when each piece shows them and
  // numstat's output would stay under its cap; nothing otherwise.
  [[nodiscard]] std::optional<NumstatMap> counts() const {
    if (!pieces_) return std::nullopt;
    NumstatMap map;
    std::size_t numstat_bytes = 0;
    for (const auto& p : *pieces_) {
      auto c = internal::piece_counts(p.text);
      if (!c) return std::nullopt;
      numstat_bytes += (c->binary ? 4 : fmt::formatted_size("{}\t{}\t", c->added, c->deleted)) + p.path.size() + 1;
      map.emplace(std::string(p.path), *c);
    }
    if (numstat_bytes > kNumstatCap) return std::nullopt;
    return map;
  }

  [[nodiscard]] base::Status attach(const std::filesystem::path& dir, const std::string& target,
                                    std::vector<GitBranchDiffFile>& entries) const {
    const internal::PatchRun batch = [&](std::vector<std::string> args, std::size_t cap) -> base::Result<GitRun> {
      if (pieces_) {
        if (auto out = internal::batch_output(*pieces_, args)) {
          // Kept and marked exactly as the runner keeps a run's output at its cap.
          CaptureBuffer kept(cap);
          kept.push(*out);
          return GitRun{.stdout_text = kept.snapshot(), .code = 0, .truncated = kept.cut()};
        }
      }
      return run_git_with_env(dir, GitPosture::Read, std::move(args), kLocalSecs, cap, Trust::Untrusted);
    };
    return internal::attach_tracked_patches_with(batch, {target}, entries);
  }

 private:
  std::optional<GitRun> run_;  // owns the text the pieces point into
  std::optional<std::vector<internal::WholeDiffPiece>> pieces_;
  std::optional<std::vector<GitBranchDiffFile>> listing_;
};

}  // namespace

namespace internal {

namespace {

// The pieces of a plain whole-tree diff output, each under its one path; nothing otherwise.
std::optional<std::vector<WholeDiffPiece>> plain_pieces(std::string_view text) {
  // Replaced bytes would hide the lengths of git's own output.
  if (text.find("\xEF\xBF\xBD") != std::string_view::npos) return std::nullopt;
  static constexpr std::string_view kLineStarts[] = {"diff --git ",
                                                     "old mode ",
                                                     "new mode ",
                                                     "deleted file mode ",
                                                     "new file mode ",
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
      return std::nullopt;
    at = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  std::unordered_set<std::string_view> seen;
  std::vector<WholeDiffPiece> out;
  for (std::string_view piece : cut_pieces(text, false)) {
    // "diff --git a/{p} b/{p}": the same path twice, so its length fixes where it ends.
    const std::string_view header = piece.substr(0, piece.find('\n'));
    constexpr std::size_t kFixed = std::string_view("diff --git a/ b/").size();
    if (header.size() < kFixed + 2 || (header.size() - kFixed) % 2 != 0) return std::nullopt;
    const std::size_t len = (header.size() - kFixed) / 2;
    const std::string_view path = header.substr(13, len);
    if (header.substr(0, 13) != "diff --git a/" || header.substr(13 + len, 3) != " b/" ||
        header.substr(16 + len) != path)
      return std::nullopt;
    // A path twice is a type change, which git prints as a deletion and a creation.
    if (!seen.insert(path).second) return std::nullopt;
    out.push_back({path, piece});
  }
  return out;
}

}  // namespace

std::optional<std::vector<WholeDiffPiece>> whole_diff_pieces(std::string_view text,
                                                             const std::vector<const GitBranchDiffFile*>& tracked) {
  auto pieces = plain_pieces(text);
  if (!pieces || pieces->size() != tracked.size()) return std::nullopt;
  std::unordered_set<std::string_view> paths;
  for (const auto* f : tracked) paths.insert(f->path);
  for (const auto& p : *pieces)
    if (!paths.erase(p.path)) return std::nullopt;
  return pieces;
}

std::optional<std::vector<GitBranchDiffFile>> whole_diff_listing(std::string_view text) {
  auto pieces = plain_pieces(text);
  if (!pieces) return std::nullopt;
  std::vector<GitBranchDiffFile> out;
  for (const auto& p : *pieces) {
    GitBranchDiffFile f{.path = std::string(p.path), .status = "M"};
    const std::vector<std::string_view> lines = text_lines(p.text);
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const std::string_view line = lines[i];
      if (line.starts_with("@@ ") || line.starts_with("Binary files ") || line.starts_with("--- ")) break;
      if (line.starts_with("new file mode ")) f.status = "A";
      if (line.starts_with("deleted file mode ")) f.status = "D";
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::optional<NumstatCounts> piece_counts(std::string_view piece) {
  std::uint64_t added = 0, deleted = 0;
  bool hunks = false, binary = false;
  const std::vector<std::string_view> lines = text_lines(piece);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (!hunks) {
      if (line.starts_with("@@ ")) hunks = true;
      binary = binary || line.starts_with("Binary files ");
      continue;
    }
    // A submodule's lines are counted by rules of their own.
    if (line.size() > 1 && line.substr(1).starts_with("Subproject commit ")) return std::nullopt;
    if (line.starts_with('+')) ++added;
    if (line.starts_with('-')) ++deleted;
  }
  // Without a hunk or the binary line the piece does not show what numstat would say.
  if (hunks == binary) return std::nullopt;
  if (binary) return NumstatCounts{.binary = true};
  const auto u32 = [](std::uint64_t n) { return n > UINT32_MAX ? 0u : static_cast<std::uint32_t>(n); };
  return NumstatCounts{.added = u32(added), .deleted = u32(deleted)};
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
  std::string out;
  for (const auto& p : pieces) {
    const bool matched = std::any_of(specs.begin(), specs.end(), [&](std::string_view s) {
      return p.path == s || (p.path.starts_with(s) && p.path.size() > s.size() && p.path[s.size()] == '/');
    });
    if (matched) out += p.text;
  }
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

base::Result<GitBranchDiff> branch_diff_inner(const zorivu::ZorivuState& state, std::string_view cwd) {
  ASSIGN_OR_RETURN(auto dir, scoped_dir(state, cwd));
  ASSIGN_OR_RETURN(ComparisonPoint point, comparison_point(dir));
  GitBranchDiff d;
  d.base_ref = point.base_ref;
  d.target = point.target;
  d.base_unknown = point.base_unknown;
  const std::vector<std::string> revs{d.target};
  const WholeDiff whole(dir, point.top, d.target);
  std::vector<GitBranchDiffFile> entries;
  if (whole.listing()) {
    entries = *whole.listing();
  } else {
    ASSIGN_OR_RETURN(GitRun names, listing_run(dir, diff_listing_args("--name-status", revs, std::nullopt)));
    d.listing_truncated = names.truncated;
    entries = parse_name_status_z(raw_stdout(names), names.truncated);
  }
  // The numstat run, when the counts are not read off the whole diff. It comes before any later
  // failure, so a failing numstat run stays the answer it always was.
  std::optional<NumstatMap> counts;
  const auto numstat = [&]() -> base::Status {
    if (counts) return {};
    ASSIGN_OR_RETURN(counts, numstat_listing(dir, revs, std::nullopt, d.listing_truncated));
    return {};
  };
  auto others = listing_run(dir, {"ls-files", "--others", "--exclude-standard", "--full-name", "-z", "--", ":/"});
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
    auto asked = show_toplevel(dir);
    if (!asked) {
      TRY(numstat());
      return base::fail(asked.error());
    }
    point.top = std::move(*asked);
  }
  const std::filesystem::path& top = *point.top;
  std::vector<GitBranchDiffFile> rest = sort_and_split(entries);
  counts = whole.counts();
  TRY(numstat());
  join_counts(entries, *counts);
  join_counts(rest, *counts);
  count_overflow_untracked(top, rest);
  attach_untracked_patches(top, entries);
  TRY(whole.attach(dir, d.target, entries));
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
