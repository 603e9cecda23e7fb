#pragma once
// The one way a path from the user, the front end or the model reaches the file system: the
// text becomes a canonical path inside a folder the scope may reach, or a refusal text. The
// *_in_root forms also name the folder that admitted the path ("/" when only unrestricted
// access admits it), which the confined opener (confined_open.h) opens beneath.
//
// Thread-safety: safe from any thread; the view's locks are taken one at a time and none is
// held during file-system calls.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "workspace_access/access_state.h"

namespace workspace_access {

// Extended lets the view's tool-output folder, the scratch folders and the unrestricted switch
// count; Strict counts only the scope's granted folders.
enum class Reach { Strict, Extended };

struct ResolvedPath {
  std::filesystem::path path;  // canonical: no links, no "." or ".."
  std::filesystem::path root;  // the folder that admitted it
  // The resolver's look at the name as given found no link there (nothing at all, or no link),
  // so no final link was in place then; whoever acts on the name still looks at what it opens.
  bool leaf_not_link = false;
};

// A resolved path with its folder, where the resolver opened that folder on its way: an O_PATH
// descriptor reached from "/" with no link anywhere, which is why its text was already canonical.
// Empty where the resolver took another way (a link or a missing folder on the path).
struct ResolvedWithFolder {
  ResolvedPath resolved;
  base::UniqueFd folder;
};

// The longest path text the system takes is one byte less: PATH_MAX counts the closing NUL.
inline constexpr std::size_t kPathMax = 4096;

// The refusal texts, byte-exact; callers elsewhere recognise them by the kMatch* beginnings.
namespace texts {
inline constexpr std::string_view kNulPath = "Ungültiger Pfad (enthält NUL): ";
inline constexpr std::string_view kNotAbsolute =
    "Der Pfad muss absolut sein (mit einem freigegebenen Ordner beginnen): ";
inline constexpr std::string_view kNoRootsInMemory = "Es ist kein Ordner freigegeben (in-memory roots ist leer).";
inline constexpr std::string_view kNoRoots = "Es ist kein Ordner freigegeben.";
inline constexpr std::string_view kCanonicalizePrefix = "Fehler beim Canonicalize von '";
inline constexpr std::string_view kTargetFolderMissing = "Der Zielordner existiert nicht.";
inline constexpr std::string_view kInvalidPath = "Ungültiger Pfad.";
inline constexpr std::string_view kOutsideRoots =
    "Zugriff außerhalb der freigegebenen Ordner: der angeforderte Pfad liegt nicht in einem freigegebenen Ordner.";
inline constexpr std::string_view kProtected =
    "The requested path is, or is inside, a protected location and can't be accessed.";
inline constexpr std::string_view kGitInternal =
    "Schreibzugriff abgelehnt: das Ziel liegt (auch über eine Verknüpfung) in einem .git-Verzeichnis. "
    "Git-Interna ändert nur Git selbst.";
inline constexpr std::string_view kConfigAlias =
    "Schreibzugriff abgelehnt: das Ziel ist über eine Verknüpfung oder einen anderen Namen eine "
    "Projektkonfiguration (Regeldatei, mcp.json, launch.json oder Hook-Ordner). Schreiben Sie diese Datei "
    "unter ihrem eigenen Pfad.";
inline constexpr std::string_view kSymlinkLeaf =
    "Das Ziel ist eine Verknüpfung (Symlink) — der Vorgang wird aus Sicherheitsgründen abgelehnt.";

// Followed by "{n} Bytes, höchstens 4095).".
inline constexpr std::string_view kPathTooLong = "Der Pfad ist zu lang (";

inline constexpr std::string_view kInvalidTarget = "Ungültiger Zielpfad.";
inline constexpr std::string_view kPermissionsNotKept =
    "Die Zugriffsrechte der Zieldatei konnten nicht übernommen werden: ";

inline constexpr std::string_view kMatchNotAbsolute = kNotAbsolute.substr(0, 21);  // "Der Pfad muss absolut"
inline constexpr std::string_view kMatchAbsolute = kNotAbsolute.substr(14, 7);     // "absolut"
inline constexpr std::string_view kMatchNoRoots = kNoRoots.substr(7, 23);          // "kein Ordner freigegeben"
inline constexpr std::string_view kMatchNoRootsStart = kNoRoots.substr(0, 30);     // "Es ist kein Ordner freigegeben"
inline constexpr std::string_view kMatchOutside = kOutsideRoots.substr(0, 18);     // "Zugriff außerhalb"
inline constexpr std::string_view kMatchOutsideRoots =
    kOutsideRoots.substr(8, 35);  // "außerhalb der freigegebenen Ordner"
inline constexpr std::string_view kMatchWriteRefused = kGitInternal.substr(0, 24);  // "Schreibzugriff abgelehnt"
}  // namespace texts

[[nodiscard]] base::Result<ResolvedPath> resolve_path_in_root(const ScopedRoots& view, std::string_view path,
                                                              Reach reach);
[[nodiscard]] base::Result<std::filesystem::path> resolve_path(const ScopedRoots& view, std::string_view path,
                                                               Reach reach);
// Always the extended form, plus the refusals only writes need.
[[nodiscard]] base::Result<ResolvedPath> resolve_for_write_in_root(const ScopedRoots& view, std::string_view path);
[[nodiscard]] base::Result<std::filesystem::path> resolve_for_write(const ScopedRoots& view, std::string_view path);
// resolve_for_write_in_root, keeping the folder it opened on the way for the caller's calls.
[[nodiscard]] base::Result<ResolvedWithFolder> resolve_for_write_with_folder(const ScopedRoots& view,
                                                                             std::string_view path);

[[nodiscard]] base::Status reject_git_internal(const std::filesystem::path& path);
[[nodiscard]] bool is_protected_config(const std::filesystem::path& path);
[[nodiscard]] base::Status reject_symlink_leaf(const std::filesystem::path& path);
// The folders a search or glob walks from.
[[nodiscard]] base::Result<std::vector<std::filesystem::path>> scan_roots(const ScopedRoots& view,
                                                                          const std::optional<std::string>& path);

}  // namespace workspace_access
