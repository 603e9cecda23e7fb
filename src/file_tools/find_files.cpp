/*
 * Finds files by glob pattern and lists them with the most recently modified first. glob_inner
 * compiles the pattern and gives walk_files a visitor that collects the hits; sorting and the cap
 * come after the walk, so the cap keeps the newest of the hits collected. glob_result_json then
 * turns the result into text.
 */
#include "file_tools/find_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "file_tools/file_info.h"
#include "workspace_access/path_resolution.h"

namespace file_tools {

namespace {
using Json = nlohmann::ordered_json;
}

// The ordered object keeps the keys in this sequence, and notice is absent when there is none.
// dump throws on invalid UTF-8, so paths have to be valid already, as glob_inner makes them.
std::string glob_result_json(const ZorivuGlobResult& result) {
  Json j = Json::object();
  j["truncated"] = result.truncated;
  if (result.notice) j["notice"] = *result.notice;
  j["paths"] = result.paths;
  return j.dump();
}

base::GlobOptions find_glob_options() {
  base::GlobOptions o;
  o.slash = base::GlobSlash::Plain;
  o.unit = base::GlobUnit::CodePoint;
  o.stars = base::GlobStars::Component;
  return o;
}

base::Result<ZorivuGlobResult> glob_inner(const workspace_access::ScopedRoots& view, std::string_view pattern,
                                          const std::optional<std::string>& path,
                                          file_tools::IncludeIgnored include_ignored,
                                          const file_tools::WalkLimits& limits) {
  // Trimming serves this test only; the pattern is compiled with its spaces.
  if (base::trim_unicode_white_space(pattern).empty()) return base::fail(std::string("Das Glob-Muster ist leer."));
  auto glob = base::Glob::compile(pattern, find_glob_options());
  if (!glob) return base::fail("Ungültiges Glob-Muster '" + std::string(pattern) + "': " + glob.error());
  const bool name_matching = pattern.find('/') == std::string_view::npos;
  ASSIGN_OR_RETURN(auto starts, workspace_access::scan_roots(view, path));
  const auto exclusion = view.walk_exclusion();

  struct Match {
    std::string path;
    std::uint64_t modified_ms;
  };
  std::vector<Match> matches;
  // Most paths are valid UTF-8 without a backslash: they are matched in place, not copied.
  std::string scratch;
  // The returned view may point into scratch, so it holds only until the next conversion by either
  // lambda. Each one is used up within a single matches call.
  auto lossy = [&](std::string_view bytes) -> std::string_view {
    if (base::is_valid_utf8(bytes)) return bytes;
    scratch = base::utf8_lossy(bytes);
    return scratch;
  };
  // For matching only, a backslash counts as a separator; the listed path keeps it.
  auto with_slashes = [&](std::string_view bytes) -> std::string_view {
    if (bytes.find('\\') == std::string_view::npos) return lossy(bytes);
    scratch = base::utf8_lossy(bytes);
    std::replace(scratch.begin(), scratch.end(), '\\', '/');
    return scratch;
  };
  const file_tools::FileVisitor visitor = [&](file_tools::WalkedFile& walked) {
    const std::string& base = walked.base;
    const std::string& file = walked.path;
    std::string_view rel = file;
    // With base /work/src, /work/src/a/b.txt becomes a/b.txt, while /work/src2/x is not taken as
    // beneath it, because the character after the prefix is no slash. The root folder already ends
    // in its slash, so one character is cut there.
    if (file.size() > base.size() && file.compare(0, base.size(), base) == 0 &&
        (file[base.size()] == '/' || base == "/"))
      rel = std::string_view(file).substr(base == "/" ? 1 : base.size() + 1);
    else if (file == base)
      rel = {};
    bool hit = glob->matches(with_slashes(rel));
    if (!hit && name_matching) {
      const auto slash = file.rfind('/');
      hit = glob->matches(lossy(std::string_view(file).substr(slash == std::string::npos ? 0 : slash + 1)));
    }
    if (hit) {
      // The walk met a regular file, not a link: its status beneath the open folder is the one
      // a stat of the path would give, without looking the whole path up again.
      struct stat st {};
      // Stays 0 when no status can be had; the file is still listed, behind those with a later
      // time.
      std::uint64_t ms = 0;
      // Takes the status the walk already holds, else asks beneath the open folder, else goes
      // without.
      const bool got = walked.status           ? (st = *walked.status, true)
                       : walked.folder_fd >= 0 ? ::fstatat(walked.folder_fd, walked.name, &st, AT_SYMLINK_NOFOLLOW) == 0
                                               : false;
      if (got) ms = fs_records::modified_ms(st).value_or(0);
      matches.push_back({base::utf8_lossy(file), ms});
    }
    return false;
  };
  ASSIGN_OR_RETURN(file_tools::WalkSummary summary,
                   file_tools::walk_files(starts, include_ignored, limits, exclusion, nullptr, visitor));
  // Files with equal times keep the order in which the walk met them.
  std::stable_sort(matches.begin(), matches.end(),
                   [](const Match& a, const Match& b) { return a.modified_ms > b.modified_ms; });
  ZorivuGlobResult result;
  std::optional<std::string> cut;
  // Exactly kGlobMaxPaths matches are listed in full, without a notice.
  if (matches.size() > kGlobMaxPaths) {
    const std::string n = std::to_string(kGlobMaxPaths);
    cut = "More than " + n + " matches; only the " + n + " most recently modified are listed. Narrow pattern or path.";
    matches.resize(kGlobMaxPaths);
  }
  // Set by the cap as well as by a walk that stopped early; in the second case newer files may
  // never have been met. Both reasons can end up in the one notice.
  result.truncated = cut.has_value() || summary.file_limit_hit || summary.timed_out;
  result.notice = file_tools::join_notices(
      file_tools::incomplete_walk_notice(summary, limits.max_files, limits.time_limit), std::move(cut));
  for (auto& m : matches) result.paths.push_back(std::move(m.path));
  return result;
}

}  // namespace file_tools
