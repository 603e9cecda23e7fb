#include "workspace_access/path_resolution.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/component_path.h"
#include "base/debug_quoted.h"
#include "base/confined_walk.h"
#include "base/log.h"
#include "workspace_access/path_segments.h"

namespace workspace_access {

namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> canonicalize_refusal(std::string_view path, std::string_view reason) {
  std::string out(texts::kCanonicalizePrefix);
  out += path;
  out += "': ";
  out += reason;
  return std::unexpected(std::move(out));
}

std::string too_long(std::size_t size) {
  return std::string(texts::kPathTooLong) + std::to_string(size) + " Bytes, höchstens " + std::to_string(kPathMax - 1) +
         ").";
}

std::string quoted_list(const std::vector<fs::path>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ", ";
    out += base::debug_quoted(paths[i].native());
  }
  return out + "]";
}

struct Candidate {
  fs::path path;
  bool leaf_not_link = false;
};

// Whether `p` names something, following a final link (stat). An lstat comes first: it sees
// the same ancestors, so where it finds nothing stat would find nothing either, and it also
// tells that no link is there, which saves the caller a look of its own.
bool exists_follow(const fs::path& p, bool& leaf_not_link) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    leaf_not_link = true;
    return false;
  }
  return !S_ISLNK(st.st_mode) || ::stat(p.c_str(), &st) == 0;
}

// A text of plain names only ("/a/b", no ".", "..", doubled or final slash) whose folder opens
// from "/" with no link anywhere is canonical as it stands when its last name is no link either:
// the open and one look at that name replace the walk of a realpath. The folder stays open in
// `folder`. Nothing where any of this does not hold; the caller then takes the general way.
std::optional<Candidate> candidate_in_open_folder(std::string_view text, base::UniqueFd& folder) {
  const std::vector<base::Component> parts = base::path_components(text);
  if (parts.size() < 2 || parts[0].kind != base::ComponentKind::Root) return std::nullopt;
  std::string joined = "/";
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].kind != base::ComponentKind::Normal) return std::nullopt;
    if (i > 1) joined += '/';
    joined += parts[i].text;
  }
  if (joined != text) return std::nullopt;
  auto opened = base::open_folder_no_links(parts, parts.size() - 1);
  if (!opened) return std::nullopt;
  const std::string name(parts.back().text);
  struct stat st {};
  if (::fstatat(opened->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return std::nullopt;
  } else if (S_ISLNK(st.st_mode)) {
    return std::nullopt;
  }
  folder = std::move(*opened);
  return Candidate{fs::path(std::move(joined)), true};
}

// The canonical form of the existing folder `folder`, or nothing where there is none. realpath
// fails on a missing folder anyway, so only a failure for another reason needs the stat that
// tells whether the folder is there (it is then refused rather than passed over).
std::optional<base::Result<fs::path>> canonical_if_there(const std::string& folder) {
  auto canonical = base::canonicalize(fs::path(folder));
  if (canonical) return base::Result<fs::path>(std::move(*canonical));
  const int err = canonical.error().os_code.value_or(0);
  struct stat st {};
  if (err == ENOENT || err == ENOTDIR || ::stat(folder.c_str(), &st) != 0) return std::nullopt;
  return base::Result<fs::path>(std::unexpected(std::string(texts::kTargetFolderMissing)));
}

// The canonical path, or for a path that does not exist yet the canonical nearest
// existing ancestor followed by the missing names. The ancestors are prefixes of one text of
// the components, ended in place, so the walk up costs one pass over the path, not one per level.
base::Result<Candidate> find_candidate(std::string_view text, base::UniqueFd* folder) {
  if (folder) {
    if (auto found = candidate_in_open_folder(text, *folder)) return *std::move(found);
  }
  fs::path path{std::string(text)};
  bool leaf_not_link = false;
  if (exists_follow(path, leaf_not_link)) {
    auto canonical = base::canonicalize(path);
    if (!canonical) return canonicalize_refusal(text, canonical.error().text());
    return Candidate{*canonical};
  }
  const std::vector<base::Component> parts = base::path_components(text);
  // joined[0, ends[k]) is the text of the first k + 1 components.
  std::string joined;
  std::vector<std::size_t> ends;
  ends.reserve(parts.size());
  for (const auto& part : parts) {
    if (part.kind == base::ComponentKind::Root) {
      joined = "/";
    } else {
      if (!joined.empty() && joined.back() != '/') joined += '/';
      joined += part.text;
    }
    ends.push_back(joined.size());
  }
  // Level k is the first k + 1 components; the path itself is the last level.
  for (std::size_t k = parts.size(); k-- > 0;) {
    if (parts[k].kind == base::ComponentKind::Root) return canonicalize_refusal(text, texts::kTargetFolderMissing);
    if (parts[k].kind != base::ComponentKind::Normal) return canonicalize_refusal(text, texts::kInvalidPath);
    // The parent is empty only for a relative text, which has been refused before.
    if (k == 0) return canonicalize_refusal(text, texts::kTargetFolderMissing);
    auto canonical = canonical_if_there(joined.substr(0, ends[k - 1]));
    if (!canonical) continue;
    if (!*canonical) return canonicalize_refusal(text, texts::kTargetFolderMissing);
    std::string out = (*canonical)->native();
    for (std::size_t i = k; i < parts.size(); ++i) {
      if (out.back() != '/') out += '/';
      out += parts[i].text;
    }
    return Candidate{fs::path(std::move(out)), leaf_not_link};
  }
  return canonicalize_refusal(text, texts::kTargetFolderMissing);
}

// `folder`, when given, receives the folder the resolver opened on its way, if it did.
base::Result<ResolvedPath> resolve_in_root(const ScopedRoots& view, std::string_view path, Reach reach,
                                           base::UniqueFd* folder) {
  // 1, 2
  if (path.find('\0') != std::string_view::npos) return base::fail(std::string(texts::kNulPath) + std::string(path));
  if (path.empty() || path[0] != '/') return base::fail(std::string(texts::kNotAbsolute) + std::string(path));
  // A text the system cannot name is refused whole rather than walked name by name.
  if (path.size() >= kPathMax) return base::fail(too_long(path.size()));
  const bool extended = reach == Reach::Extended;
  // 3: the conversation's own tool output is readable before any other test.
  if (extended && view.tool_output_root()) {
    if (auto canonical = base::canonicalize(fs::path(std::string(path)));
        canonical && base::has_component_prefix(*canonical, *view.tool_output_root())) {
      return ResolvedPath{*canonical, *view.tool_output_root()};
    }
  }
  // 4, 5
  const bool unrestricted = extended && view.state().is_unrestricted(view.scope());
  const std::vector<fs::path> roots = scope_roots(view);
  const std::vector<fs::path> scratch = extended ? view.state().scratch_roots() : std::vector<fs::path>{};
  if (roots.empty() && scratch.empty()) return base::fail(std::string(texts::kNoRootsInMemory));
  // 6
  ASSIGN_OR_RETURN(Candidate found, find_candidate(path, folder));
  const fs::path& candidate = found.path;
  // 7: scratch folders are exempt from every later test.
  for (const auto& r : scratch)
    if (root_admits(r, candidate)) return ResolvedPath{candidate, r, found.leaf_not_link};
  // 8
  if (roots.empty()) return base::fail(std::string(texts::kNoRootsInMemory));
  // 9: the canonical target and the lexical form, so a link named like a protected place counts.
  if (view.scope() == workspace_core::Scope::Didazo) {
    auto prot = view.state().protected_locations();
    if (prot->blocks_access(candidate) || prot->blocks_access(lexically_normal(fs::path(std::string(path))))) {
      base::log("zorivu", "Zugriff auf einen geschützten Ort abgelehnt: " + base::debug_quoted(candidate.native()));
      return base::fail(workspace_core::fs_error_string("protectedLocation", texts::kProtected));
    }
  }
  // 10
  auto admitting =
      std::find_if(roots.begin(), roots.end(), [&](const fs::path& r) { return root_admits(r, candidate); });
  if (admitting != roots.end()) return ResolvedPath{candidate, *admitting, found.leaf_not_link};
  if (!unrestricted) {
    base::log("zorivu", "Zugriff außerhalb der freigegebenen Ordner abgelehnt — angefordert: " +
                            base::debug_quoted(candidate.native()) + ", freigegeben: " + quoted_list(roots));
    return base::fail(std::string(texts::kOutsideRoots));
  }
  return ResolvedPath{candidate, fs::path("/"), found.leaf_not_link};
}

// The checks only writes need, on top of the extended resolution.
base::Status check_for_write(const ScopedRoots& view, std::string_view path, const ResolvedPath& resolved) {
  const fs::path as_given{std::string(path)};
  TRY(reject_git_internal(as_given));
  TRY(reject_git_internal(resolved.path));
  if (is_protected_config(resolved.path) && !is_protected_config(as_given)) {
    base::log("zorivu", "Schreibzugriff auf Projektkonfiguration über eine Verknüpfung abgelehnt: " +
                            base::debug_quoted(path) + " -> " + base::debug_quoted(resolved.path.native()));
    return base::fail(std::string(texts::kConfigAlias));
  }
  return view.confine_to_isolated_worktree(resolved.path);
}

}  // namespace

base::Result<ResolvedPath> resolve_path_in_root(const ScopedRoots& view, std::string_view path, Reach reach) {
  return resolve_in_root(view, path, reach, nullptr);
}

base::Result<fs::path> resolve_path(const ScopedRoots& view, std::string_view path, Reach reach) {
  ASSIGN_OR_RETURN(ResolvedPath r, resolve_path_in_root(view, path, reach));
  return std::move(r.path);
}

base::Result<ResolvedPath> resolve_for_write_in_root(const ScopedRoots& view, std::string_view path) {
  ASSIGN_OR_RETURN(ResolvedPath resolved, resolve_path_in_root(view, path, Reach::Extended));
  TRY(check_for_write(view, path, resolved));
  return resolved;
}

base::Result<ResolvedWithFolder> resolve_for_write_with_folder(const ScopedRoots& view, std::string_view path) {
  ResolvedWithFolder out;
  ASSIGN_OR_RETURN(out.resolved, resolve_in_root(view, path, Reach::Extended, &out.folder));
  TRY(check_for_write(view, path, out.resolved));
  return out;
}

base::Result<fs::path> resolve_for_write(const ScopedRoots& view, std::string_view path) {
  ASSIGN_OR_RETURN(ResolvedPath r, resolve_for_write_in_root(view, path));
  return std::move(r.path);
}

base::Status reject_git_internal(const fs::path& path) {
  auto segments = folded_segments(path);
  if (std::find(segments.begin(), segments.end(), ".git") == segments.end()) return {};
  base::log("zorivu", "Schreibzugriff in ein .git-Verzeichnis abgelehnt: " + base::debug_quoted(path.native()));
  return base::fail(std::string(texts::kGitInternal));
}

bool is_protected_config(const fs::path& path) {
  auto s = folded_segments(path);
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] == ".githooks" || s[i] == ".husky") return true;
    if ((s[i] == ".ambrel" || s[i] == ".vizari") && i + 1 < n && s[i + 1] == "plugins") return true;
  }
  if (n == 0) return false;
  const std::string& last = s[n - 1];
  if (last == ".mcp.json") return true;
  if (n < 2) return false;
  const std::string& folder = s[n - 2];
  const bool settings = last.starts_with("settings") && last.ends_with(".json");
  if (folder == ".vizari" && settings) return true;
  return folder == ".ambrel" && (settings || last == "mcp.json" || last == "launch.json");
}

base::Status reject_symlink_leaf(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (S_ISLNK(st.st_mode)) return base::fail(std::string(texts::kSymlinkLeaf));
  return {};
}

base::Result<std::vector<fs::path>> scan_roots(const ScopedRoots& view, const std::optional<std::string>& path) {
  if (path) {
    ASSIGN_OR_RETURN(fs::path resolved, resolve_path(view, *path, Reach::Extended));
    return std::vector<fs::path>{std::move(resolved)};
  }
  auto roots = view.snapshot();
  if (roots.empty()) return base::fail(std::string(texts::kNoRoots));
  return roots;
}

}  // namespace workspace_access
