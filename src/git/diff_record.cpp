/*
 * Orders and caps a diff's file list, totals what was cut off, and writes the whole record as
 * JSON. A caller sorts and splits first, then passes the returned rest to overflow_of, since the
 * split itself computes no totals.
 */
#include "git/diff_record.h"

#include <algorithm>

namespace git {

std::vector<GitBranchDiffFile> sort_and_split(std::vector<GitBranchDiffFile>& entries) {
  // std::string compares as unsigned bytes (char_traits<char>::lt), a prefix first.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const GitBranchDiffFile& a, const GitBranchDiffFile& b) { return a.path < b.path; });
  std::vector<GitBranchDiffFile> rest;
  if (entries.size() > kListedFiles) {
    // The tail is moved out before the resize drops the emptied entries. With 203 files, 200 stay
    // and 3 are returned; with 200 or fewer the result is empty.
    rest.assign(std::make_move_iterator(entries.begin() + kListedFiles), std::make_move_iterator(entries.end()));
    entries.resize(kListedFiles);
  }
  return rest;
}

GitDiffOverflow overflow_of(const std::vector<GitBranchDiffFile>& rest) {
  GitDiffOverflow o;
  // Clamped before the cast, which would otherwise wrap a larger count round to a small one.
  o.files = static_cast<std::uint32_t>(std::min<std::size_t>(rest.size(), UINT32_MAX));
  for (const auto& f : rest) {
    o.additions = saturating_add(o.additions, f.additions);
    o.deletions = saturating_add(o.deletions, f.deletions);
  }
  return o;
}

namespace {

using Json = nlohmann::ordered_json;

// An absent value becomes null, so the key is still written.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

nlohmann::ordered_json diff_record_json(const GitBranchDiff& d) {
  Json files = Json::array();
  for (const auto& f : d.files) {
    // ordered_json keeps insertion order, so the order of these assignments is the order of keys
    // in the output.
    Json j;
    j["path"] = f.path;
    j["oldPath"] = opt(f.old_path);
    j["status"] = f.status;
    j["additions"] = f.additions;
    j["deletions"] = f.deletions;
    j["binary"] = f.binary;
    j["patch"] = opt(f.patch);
    j["tooLarge"] = f.too_large;
    files.push_back(std::move(j));
  }
  Json j;
  j["baseRef"] = opt(d.base_ref);
  j["target"] = d.target;
  j["baseUnknown"] = d.base_unknown;
  j["files"] = std::move(files);
  j["overflow"] =
      Json{{"files", d.overflow.files}, {"additions", d.overflow.additions}, {"deletions", d.overflow.deletions}};
  j["listingTruncated"] = d.listing_truncated;
  return j;
}

}  // namespace git
