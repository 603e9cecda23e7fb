#include "file_tools/arrange.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/component_path.h"
#include "base/debug_quoted.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "file_history/captures.h"
#include "workspace_access/atomic_write.h"
#include "workspace_access/confined_open.h"
#include "workspace_access/path_resolution.h"
#include "workspace_access/path_segments.h"
#include "workspace_access/sharing.h"
#include "workspace_core/scope.h"

namespace zorivu {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSourceMissing = "Die Quelldatei existiert nicht.";
constexpr std::string_view kTargetInsideSource = "Das Ziel liegt innerhalb der Quelle.";
constexpr std::string_view kFileInTheWay = "An dieser Stelle existiert bereits eine Datei.";

enum class Op { Copy, Move, Delete };

bool exists_follow(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool is_scratch_itself(const ScopedRoots& view, const fs::path& path) {
  for (const auto& s : view.state().scratch_roots())
    if (base::components_equal(s, path)) return true;
  return false;
}

// Guard steps 2 to 7 on a source or a path to delete (step 1, resolving, is the caller's).
base::Status guard(const ScopedRoots& view, std::string_view sent, const fs::path& resolved, Op op) {
  TRY(reject_symlink_leaf(fs::path(std::string(sent))));
  if (op != Op::Copy) {
    const bool move = op == Op::Move;
    if (is_shared_root(view, resolved))
      return base::fail(std::string(move ? "Ein freigegebener Ordner selbst kann nicht verschoben werden — nur sein "
                                           "Inhalt."
                                         : "Ein freigegebener Ordner selbst kann nicht gelöscht werden — hebe "
                                           "stattdessen die Freigabe auf."));
    if (is_scratch_itself(view, resolved))
      return base::fail(std::string(move ? "Der Arbeitsordner des Dialogs selbst kann nicht verschoben werden — nur "
                                           "sein Inhalt."
                                         : "Der Arbeitsordner des Dialogs selbst kann nicht gelöscht werden — nur sein "
                                           "Inhalt."));
    if (contains_shared_root(view, resolved))
      return base::fail(std::string(move ? "Dieser Ordner enthält einen freigegebenen Ordner und kann nicht "
                                           "verschoben werden."
                                         : "Dieser Ordner enthält einen freigegebenen Ordner und kann nicht gelöscht "
                                           "werden."));
  }
  TRY(view.reject_containing_protected(resolved));
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) {
    if (op == Op::Delete) return base::fail(base::IoError::last().text());
    return base::fail(std::string(kSourceMissing));
  }
  return {};
}

// The parent folders of a new entry, 0777 under the umask.
base::Status create_parents(const fs::path& target) {
  auto parent = base::parent_path(target);
  if (!parent || parent->empty()) return {};
  std::error_code ec;
  fs::create_directories(*parent, ec);
  if (ec) return base::fail(io_error_to_fs_error(base::IoError::from_errno(ec.value())));
  return {};
}

}  // namespace

std::string io_error_to_fs_error(base::IoError error) { return fs_error(error); }

base::Result<ZorivuFileInfo> copy_inner(const ScopedRoots& view, std::string_view from, std::string_view to) {
  ASSIGN_OR_RETURN(fs::path source, resolve_path(view, from, Reach::Extended));
  TRY(guard(view, from, source, Op::Copy));
  ASSIGN_OR_RETURN(fs::path target, resolve_for_write(view, to));
  TRY(reject_symlink_leaf(fs::path(std::string(to))));
  if (exists_follow(target)) return base::fail(std::string(kTargetExists));
  if (base::has_component_prefix(target, source)) return base::fail(std::string(kTargetInsideSource));
  TRY(create_parents(target));
  struct stat st {};
  if (::stat(source.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::uint64_t counter = 0;
    TRY(copy_dir_recursive(source, target, counter, view));
  } else {
    (void)capture_before_write(view, view.scope(), target, "copyFile");
    TRY(atomic_copy(source, target, ExistingTarget::Refuse));
  }
  return file_info(target);
}

base::Status copy_dir_recursive(const fs::path& source, const fs::path& target, std::uint64_t& counter,
                                const ScopedRoots& view) {
  // The folder itself is made with mkdir, so one that appeared since the check is not merged into.
  TRY(create_parents(target));
  if (::mkdir(target.c_str(), 0777) != 0) {
    if (errno == EEXIST) return base::fail(std::string(kTargetExists));
    return base::fail(io_error_to_fs_error(base::IoError::last()));
  }
  base::UniqueFd fd(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return base::fail(base::IoError::last().text());
  DIR* dir = ::fdopendir(::dup(fd.get()));
  if (!dir) return base::fail(base::IoError::last().text());
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) return base::fail(base::IoError::last().text());
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return base::fail(base::IoError::last().text());
    // Links, pipes, sockets and devices are left out uncounted: a pipe would block the copy.
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    const fs::path child = base::join_path(source, name);
    if (view.hides(child)) continue;
    if (++counter > kCopyEntryLimit)
      return base::fail("Der Kopiervorgang umfasst mehr als " + std::to_string(kCopyEntryLimit) +
                        " Einträge und wurde abgebrochen.");
    const fs::path child_target = base::join_path(target, name);
    if (S_ISDIR(st.st_mode)) {
      TRY(copy_dir_recursive(child, child_target, counter, view));
    } else {
      TRY(atomic_copy(child, child_target, ExistingTarget::Refuse));
    }
  }
  return {};
}

base::Result<ZorivuFileInfo> move_inner(const ScopedRoots& view, std::string_view from, std::string_view to) {
  ASSIGN_OR_RETURN(fs::path source, resolve_for_write(view, from));
  TRY(guard(view, from, source, Op::Move));
  ASSIGN_OR_RETURN(fs::path target, resolve_for_write(view, to));
  TRY(reject_symlink_leaf(fs::path(std::string(to))));
  if (exists_follow(target)) return base::fail(std::string(kTargetExists));
  if (auto moved = rename_over(source, target, ExistingTarget::Refuse); !moved) {
    if (moved.error().os_code == EEXIST) return base::fail(std::string(kTargetExists));
    return base::fail(io_error_to_fs_error(moved.error()));
  }
  if (!(view.is_in_scratch(source) && view.is_in_scratch(target)))
    (void)file_history::capture_move(view.scope(), source, target, "moveFile");
  return file_info(target);
}

base::Status delete_inner(const ScopedRoots& view, std::string_view path) {
  ASSIGN_OR_RETURN(ResolvedPath resolved, resolve_for_write_in_root(view, path));
  TRY(guard(view, path, resolved.path, Op::Delete));
  if (view.is_in_scratch(resolved.path)) {
    ASSIGN_OR_RETURN(ConfinedParent parent, open_confined_parent(resolved, MissingFolders::Refuse));
    if (auto removed = remove_all_at(parent.folder.get(), parent.name); !removed)
      return base::fail(io_error_to_fs_error(removed.error()));
    return {};
  }
  return file_history::move_to_trash(view.scope(), resolved, "deleteFile");
}

base::Result<ZorivuFileInfo> create_dir_inner(const ScopedRoots& view, std::string_view path) {
  ASSIGN_OR_RETURN(fs::path resolved, resolve_for_write(view, path));
  TRY(reject_symlink_leaf(fs::path(std::string(path))));
  struct stat st {};
  if (::stat(resolved.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) return base::fail(std::string(kFileInTheWay));
    return file_info(resolved);
  }
  std::error_code ec;
  fs::create_directories(resolved, ec);
  if (ec) return base::fail(io_error_to_fs_error(base::IoError::from_errno(ec.value())));
  return file_info(resolved);
}

std::string dir_listing_json(const ZorivuDirListing& listing) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["entries"] = nlohmann::ordered_json::array();
  for (const auto& e : listing.entries) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["name"] = e.name;
    o["path"] = e.path;
    o["isDir"] = e.is_dir;
    o["size"] = e.size;
    j["entries"].push_back(std::move(o));
  }
  j["truncated"] = listing.truncated;
  return j.dump();
}

base::Result<ZorivuDirListing> list_dir_inner(const ScopedRoots& view, std::string_view path) {
  struct Keyed {
    ZorivuDirEntry entry;
    std::string key;
  };
  auto sorted = [](std::vector<Keyed>& items) {
    std::stable_sort(items.begin(), items.end(), [](const Keyed& a, const Keyed& b) {
      if (a.entry.is_dir != b.entry.is_dir) return a.entry.is_dir;
      return a.key < b.key;
    });
  };
  ZorivuDirListing listing;
  if (path.find_first_not_of('/') == std::string_view::npos) {
    std::vector<Keyed> roots;
    for (const auto& r : view.snapshot()) {
      ZorivuDirEntry e{leaf_name(r), path_text(r), true, 0};
      std::string key = fold_component(e.name);
      roots.push_back({std::move(e), std::move(key)});
    }
    sorted(roots);
    for (auto& k : roots) listing.entries.push_back(std::move(k.entry));
    return listing;
  }
  ASSIGN_OR_RETURN(fs::path resolved, resolve_path(view, path, Reach::Extended));
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return base::fail("Pfad ist kein Ordner: " + base::debug_quoted(resolved.native()));
  // O_NOFOLLOW: a folder swapped for a link after it was resolved is not listed.
  base::UniqueFd fd(::open(resolved.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  DIR* dir = fd ? ::fdopendir(::dup(fd.get())) : nullptr;
  if (!dir)
    return base::fail("Fehler beim Lesen des Ordners " + base::debug_quoted(resolved.native()) + ": " +
                      base::IoError::last().text());
  std::vector<Keyed> items;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view raw = e->d_name;
    if (raw == "." || raw == "..") continue;
    if (raw.starts_with(".zorivu-tmp-")) continue;
    const fs::path child = base::join_path(resolved, raw);
    if (view.hides(child)) continue;
    struct stat est {};
    if (::fstatat(fd.get(), e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
    ZorivuDirEntry entry{base::utf8_lossy(raw), path_text(child), S_ISDIR(est.st_mode), std::uint64_t(est.st_size)};
    std::string key = fold_component(entry.name);
    items.push_back({std::move(entry), std::move(key)});
  }
  ::closedir(dir);
  sorted(items);
  if (items.size() > kListLimit) {
    items.resize(kListLimit);
    listing.truncated = true;
  }
  for (auto& k : items) listing.entries.push_back(std::move(k.entry));
  return listing;
}

}  // namespace zorivu
