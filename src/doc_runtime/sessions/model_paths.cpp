// The model-side path map of a session, both ways, the write rule, the quota and the safe opening
// of a target's parent folder.

#include <sys/stat.h>

#include <fmt/format.h>

#include <limits>

#include "base/component_path.h"
#include "doc_runtime/paths.h"
#include "doc_runtime/sessions/internal/file_helpers.h"
#include "doc_runtime/sessions/file_text.h"
#include "doc_runtime/sessions/internal/model_paths.h"
#include "doc_runtime/sessions/session.h"

namespace doc_runtime::session {
namespace fs = std::filesystem;
using files::err;
using files::outside_session;

namespace {

// 2 * 1024^3 bytes. check_quota refuses only totals above this, so a session that lands exactly on
// it still passes.
constexpr std::uint64_t kQuotaBytes = 2'147'483'648;
constexpr std::string_view kTmpOnlyInVm =
    "/tmp gibt es nur innerhalb der VM; vom Host aus sind nur /mnt/user-data/uploads, /mnt/user-data/outputs und "
    "/mnt/skills erreichbar.";

// The comparison goes by whole components, so a folder "uploads2" does not count as lying within
// "uploads", as a plain text prefix would have it.
bool within(const fs::path& path, const fs::path& folder) { return base::has_component_prefix(path, folder); }

}  // namespace

// The reference points into `s`, so it must not outlive the session object. Root leaves the switch
// and shares the final return, which also gives the function a result on every path.
const fs::path& area_folder(const Session& s, SessionArea area) {
  switch (area) {
    case SessionArea::Uploads: return s.uploads;
    case SessionArea::Outputs: return s.outputs;
    case SessionArea::Tmp: return s.tmp;
    case SessionArea::Skills: return s.skills;
    case SessionArea::Root: break;
  }
  return s.root;
}

// Works on the text alone and touches no file. For "/mnt/user-data/uploads/a/b.txt" the first
// three segments select Uploads, `rest` becomes {"a", "b.txt"} and `text` is the path joined again
// from its segments. resolve later appends `rest` to the host folder of the area.
DocResult<LexicalPath> Session::vm_lexical(std::string_view path) const {
  auto segments = files::vm_segments(path);
  if (!segments) return std::unexpected(outside_session(path));
  const auto& seg = *segments;
  // The size test comes first, so asking for a segment past the end gives false instead of reading
  // out of range.
  const auto at = [&](std::size_t i, std::string_view want) { return seg.size() > i && seg[i] == want; };
  SessionArea area;
  std::size_t prefix;
  // Root matches only the bare folder with exactly two segments. "/mnt/user-data/other" therefore
  // fits no branch and is refused as outside the session.
  if (seg.size() == 2 && at(0, "mnt") && at(1, "user-data")) {
    area = SessionArea::Root, prefix = 2;
  } else if (seg.size() >= 3 && at(0, "mnt") && at(1, "user-data") && at(2, "uploads")) {
    area = SessionArea::Uploads, prefix = 3;
  } else if (seg.size() >= 3 && at(0, "mnt") && at(1, "user-data") && at(2, "outputs")) {
    area = SessionArea::Outputs, prefix = 3;
  } else if (seg.size() >= 2 && at(0, "mnt") && at(1, "skills")) {
    area = SessionArea::Skills, prefix = 2;
  } else if (!seg.empty() && at(0, "tmp")) {
    area = SessionArea::Tmp, prefix = 1;
  } else {
    return std::unexpected(outside_session(path));
  }
  LexicalPath out;
  out.area = area;
  for (const auto& s : seg) out.text += "/" + s;
  if (out.text.empty()) out.text = "/";
  out.rest.assign(seg.begin() + static_cast<std::ptrdiff_t>(prefix), seg.end());
  return out;
}

// Turns a model path into a host path and its area. The VM form is mapped through vm_lexical, the
// local form is taken as an absolute host path; both are then canonicalised, and the containment
// test runs on that result rather than on the text the model gave.
DocResult<ResolvedPath> Session::resolve(std::string_view model_path) const {
  // System calls end a path at the first NUL, so a path with one inside would be checked as one
  // name and opened as another.
  if (model_path.find('\0') != std::string_view::npos) return std::unexpected(outside_session(model_path));
  fs::path host;
  std::optional<SessionArea> vm_area;
  if (runtime == RuntimeKind::Vm) {
    auto lexical = vm_lexical(model_path);
    if (!lexical) return std::unexpected(lexical.error());
    // vm_lexical does recognise /tmp; refusing it here gives the model a message that names the
    // reachable folders instead of the general outside-session error.
    if (lexical->area == SessionArea::Tmp)
      return std::unexpected(err(DocErrorCode::PathOutsideSession, std::string(kTmpOnlyInVm)));
    host = area_folder(*this, lexical->area);
    for (const auto& part : lexical->rest) host /= part;
    vm_area = lexical->area;
  } else {
    if (model_path.empty() || model_path.front() != '/')
      return std::unexpected(
          err(DocErrorCode::PathOutsideSession, fmt::format("Der Pfad muss absolut sein: {}", model_path)));
    auto normal = files::normalize_lexically(fs::path(std::string(model_path)));
    if (!normal) return std::unexpected(outside_session(model_path));
    host = std::move(*normal);
  }
  auto resolved = files::canonicalize_lenient(host);
  if (!resolved) return std::unexpected(DocRuntimeError::io(model_path, resolved.error()));
  if (vm_area) {
    // The result must stay in the very area the text named. A path below uploads that
    // canonicalises into outputs is refused, although both belong to the same session.
    if (!within(*resolved, area_folder(*this, *vm_area))) return std::unexpected(outside_session(model_path));
    return ResolvedPath{std::move(*resolved), *vm_area};
  }
  // The first match wins, so Root has to stay last: tested earlier, it would claim the paths of
  // any area folder lying below it, and writable would then refuse them.
  for (SessionArea area :
       {SessionArea::Uploads, SessionArea::Outputs, SessionArea::Tmp, SessionArea::Skills, SessionArea::Root}) {
    if (within(*resolved, area_folder(*this, area))) return ResolvedPath{std::move(*resolved), area};
  }
  return std::unexpected(outside_session(model_path));
}

// Works on what resolve returned. Uploads, Outputs and Tmp pass the area test; for them the final
// entry must also not be a link.
DocResult<void> Session::writable(const ResolvedPath& resolved, std::string_view model_path) const {
  if (resolved.area == SessionArea::Root || resolved.area == SessionArea::Skills)
    return std::unexpected(
        err(DocErrorCode::PathReadOnly,
            fmt::format("Hier darf nicht geschrieben werden (nur uploads, outputs und tmp): {}", model_path)));
  struct stat st {};
  // lstat looks at the entry itself rather than at a link's target. When it fails, for example
  // because nothing is there yet, the path passes, which lets new files be created.
  if (::lstat(resolved.host.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return std::unexpected(outside_session(model_path));
  return {};
}

// Adds `incoming` to the present size of uploads, outputs and tmp; skills do not count. Pass the
// bytes about to be written, before writing them.
DocResult<void> Session::check_quota(std::uint64_t incoming) const {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t total = 0;
  for (const auto* folder : {&uploads, &outputs, &tmp}) {
    const std::uint64_t size = files::dir_size(*folder);
    // Saturates instead of wrapping: with `total` 5 below the maximum and a `size` of 10, 10 > 5
    // sets the total to the maximum. A wrapped sum would look small and pass the quota.
    total = size > kMax - total ? kMax : total + size;
  }
  total = incoming > kMax - total ? kMax : total + incoming;
  if (total > kQuotaBytes)
    return std::unexpected(
        err(DocErrorCode::QuotaExceeded, "Der Speicher dieses Dialogs in der Dokumentumgebung ist voll (2 GB)."));
  return {};
}

// The reverse of resolve for the VM: the host file a/b.txt below the uploads folder becomes
// "/mnt/user-data/uploads/a/b.txt". Prefixes are tried in order and the first folder that contains
// `host` decides; a path below none of them comes back in its host form.
std::string Session::runtime_path(const fs::path& host) const {
  if (runtime == RuntimeKind::Local) return paths::model_path(host);
  const std::pair<const fs::path*, std::string_view> prefixes[] = {
      {&uploads, "/mnt/user-data/uploads"},
      {&outputs, "/mnt/user-data/outputs"},
      {&skills, "/mnt/skills"},
      {&root, "/mnt/user-data"},
  };
  for (const auto& [folder, prefix] : prefixes) {
    auto below = base::strip_component_prefix(host, *folder);
    if (!below) continue;
    const std::string rest = paths::model_path(*below);
    // `host` is the folder itself here, so the prefix is returned without a trailing slash.
    if (rest.empty()) return std::string(prefix);
    return fmt::format("{}/{}", prefix, rest);
  }
  return paths::model_path(host);
}

// Splits the target into an open handle on its parent and a plain entry name, so that callers can
// act relative to the handle instead of walking the path again. The walk starts at the area
// folder, so the area folder itself is no valid target: its parent lies outside the base that
// Dir::open demands.
DocResult<std::pair<safe_fs::Dir, std::string>> Session::parent_dir(const ResolvedPath& resolved,
                                                                    std::string_view model_path,
                                                                    safe_fs::Create create) const {
  const fs::path name = resolved.host.filename();
  // A path ending in a slash has an empty filename, and "." or ".." would name a folder other than
  // an entry of the parent.
  if (name.empty() || name == "." || name == "..") return std::unexpected(outside_session(model_path));
  const fs::path parent = resolved.host.parent_path();
  if (parent.empty() || parent == resolved.host) return std::unexpected(outside_session(model_path));
  auto dir = safe_fs::Dir::open(area_folder(*this, resolved.area), parent, create);
  if (!dir) return std::unexpected(files::fs_err(model_path, "Ordner nicht anlegbar", dir.error()));
  return std::pair{std::move(*dir), name.string()};
}

}  // namespace doc_runtime::session
