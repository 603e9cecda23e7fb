/*
 * Turns paths sent by a caller into confined file-system work: copying, moving, deleting and
 * creating folders, plus a folder listing and its JSON form. Copy, move and folder creation share
 * one order: resolve the path, refuse what may not be touched, open the parent folder, then act on
 * a name beneath that descriptor. The early checks by path mainly give clear messages; the later
 * call on the descriptor decides, because the tree can change in between. Copy, move and delete
 * share one guard, and folder copies recurse over pairs of open descriptors. Nothing is kept
 * between calls: the view and the history store are passed in.
 */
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

namespace file_tools {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSourceMissing = "Die Quelldatei existiert nicht.";
constexpr std::string_view kTargetInsideSource = "Das Ziel liegt innerhalb der Quelle.";
constexpr std::string_view kFileInTheWay = "An dieser Stelle existiert bereits eine Datei.";

enum class Op { Copy, Move, Delete };

// False for every failed stat, so a dangling link or an unreadable parent also counts as absent.
// That is enough for an early answer only; the exclusive mkdir or the refusing rename must still
// follow.
bool exists_follow(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool is_scratch_itself(const workspace_access::ScopedRoots& view, const fs::path& path) {
  for (const auto& s : view.state().scratch_roots())
    if (base::components_equal(s, path)) return true;
  return false;
}

// The checks on an already resolved source or path to delete: the path as sent may not end in a link; a
// move or delete may not take a shared root, the conversation's scratch folder itself or a folder that
// holds a shared root; nothing protected may lie inside; and the source must exist.
base::Status guard(const workspace_access::ScopedRoots& view, std::string_view sent, const fs::path& resolved, Op op) {
  TRY(workspace_access::reject_symlink_leaf(fs::path(std::string(sent))));
  // A copy leaves its source in place, so these three refusals concern only operations that would
  // take the folder away.
  if (op != Op::Copy) {
    const bool move = op == Op::Move;
    if (workspace_access::is_shared_root(view, resolved))
      return base::fail(std::string(move ? "Ein freigegebener Ordner selbst kann nicht verschoben werden — nur sein "
                                           "Inhalt."
                                         : "Ein freigegebener Ordner selbst kann nicht gelöscht werden — hebe "
                                           "stattdessen die Freigabe auf."));
    if (is_scratch_itself(view, resolved))
      return base::fail(std::string(move ? "Der Arbeitsordner des Dialogs selbst kann nicht verschoben werden — nur "
                                           "sein Inhalt."
                                         : "Der Arbeitsordner des Dialogs selbst kann nicht gelöscht werden — nur sein "
                                           "Inhalt."));
    if (workspace_access::contains_shared_root(view, resolved))
      return base::fail(std::string(move ? "Dieser Ordner enthält einen freigegebenen Ordner und kann nicht "
                                           "verschoben werden."
                                         : "Dieser Ordner enthält einen freigegebenen Ordner und kann nicht gelöscht "
                                           "werden."));
  }
  // Runs for a copy too: being allowed to read a folder is not enough when something protected
  // lies inside it.
  TRY(view.reject_containing_protected(resolved));
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) {
    // A delete reports the system's own error text, while copy and move answer with the fixed
    // sentence about the source.
    if (op == Op::Delete) return base::fail(base::IoError::last().text());
    return base::fail(std::string(kSourceMissing));
  }
  return {};
}

// What a change left at `path`, read through its folder's descriptor like the change itself.
base::Result<fs_records::ZorivuFileInfo> info_at(const workspace_access::ConfinedParent& parent, const fs::path& path) {
  struct stat st {};
  if (::fstatat(parent.folder.get(), parent.name.c_str(), &st, 0) != 0) return base::fail(base::IoError::last().text());
  return fs_records::file_info_of(path, st);
}

// Copies the folder `source` (open for reading) into the new folder `target` (a descriptor),
// one name at a time and never through a link.
base::Status copy_folder_at(int source, const fs::path& source_path, int target, std::uint64_t& counter,
                            const workspace_access::ScopedRoots& view) {
  auto names = workspace_access::folder_names_at(source, ".");
  if (!names) return base::fail(names.error().text());
  for (const std::string& name : names->names) {
    struct stat st {};
    // Not following links makes a link show up as a link, so the type test below drops it instead
    // of copying what it points to.
    if (::fstatat(source, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return base::fail(base::IoError::last().text());
    // Links, pipes, sockets and devices are left out uncounted: a pipe would block the copy.
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    const fs::path child = base::join_path(source_path, name);
    // Tested before the counter moves, so a hidden entry neither uses up the limit nor shows in an
    // error; it is simply absent from the copy.
    if (view.hides(child)) continue;
    // The counter is shared by reference through the whole recursion, so the limit covers the tree
    // and not one folder. With a limit of 5000, the 5000th entry is still copied and the 5001st
    // stops the copy. What was copied before the stop stays at the target.
    if (++counter > kCopyEntryLimit)
      return base::fail("Der Kopiervorgang umfasst mehr als " + std::to_string(kCopyEntryLimit) +
                        " Einträge und wurde abgebrochen.");
    if (S_ISDIR(st.st_mode)) {
      // The mode is narrowed by the process umask, and the source folder's own permissions are not
      // carried over. An existing name is an error, so two trees are never merged.
      if (::mkdirat(target, name.c_str(), 0777) != 0) {
        if (errno == EEXIST) return base::fail(std::string(workspace_access::kTargetExists));
        return base::fail(io_error_to_fs_error(base::IoError::last()));
      }
      // The entry may have been swapped since fstatat looked at it; O_NOFOLLOW and O_DIRECTORY
      // make the open fail if it is now a link or a file.
      base::UniqueFd sub(::openat(source, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) return base::fail(base::IoError::last().text());
      // O_PATH gives a descriptor that cannot be read but can serve as the base for mkdirat and
      // openat, which is what the next level needs.
      base::UniqueFd sub_target(::openat(target, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub_target) return base::fail(io_error_to_fs_error(base::IoError::last()));
      // Both descriptors stay open until the subtree is done, so each level of nesting holds two
      // more: a tree 100 folders deep needs about 200 at once.
      TRY(copy_folder_at(sub.get(), child, sub_target.get(), counter, view));
    } else {
      // O_NONBLOCK matters if the regular file was replaced by a pipe after the type test: opening
      // a pipe for reading would otherwise wait for a writer.
      base::UniqueFd in(::openat(source, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!in) return base::fail(io_error_to_fs_error(base::IoError::last()));
      TRY(workspace_access::atomic_copy_at(in.get(), target, name, workspace_access::ExistingTarget::Refuse));
    }
  }
  return {};
}

}  // namespace

// Declared in the header, which is why the helpers above can already call it.
std::string io_error_to_fs_error(base::IoError error) { return workspace_core::fs_error(error); }

// Copies one file or a whole folder. Only the target goes through the write resolver, as the
// source is merely read. A single file is announced to the history before it is written, and the
// outcome of that is dropped, so a failed capture does not stop the copy; the folder branch makes
// no such call.
base::Result<fs_records::ZorivuFileInfo> copy_inner(const workspace_access::ScopedRoots& view,
                                                    const file_history::Store& history, std::string_view from,
                                                    std::string_view to) {
  ASSIGN_OR_RETURN(workspace_access::ResolvedPath source,
                   workspace_access::resolve_path_in_root(view, from, workspace_access::Reach::Extended));
  TRY(guard(view, from, source.path, Op::Copy));
  ASSIGN_OR_RETURN(workspace_access::ResolvedPath target, workspace_access::resolve_for_write_in_root(view, to));
  TRY(workspace_access::reject_symlink_leaf(fs::path(std::string(to))));
  if (exists_follow(target.path)) return base::fail(std::string(workspace_access::kTargetExists));
  // Copying /w/a to /w/a/b would never end by itself: the new folder is made before the source is
  // listed, so the copy would find b, descend into it and find b again until the entry limit
  // stopped it. This must also come before the next step, which may create folders.
  if (base::has_component_prefix(target.path, source.path)) return base::fail(std::string(kTargetInsideSource));
  ASSIGN_OR_RETURN(workspace_access::ConfinedParent parent,
                   workspace_access::open_confined_parent(target, workspace_access::MissingFolders::Create));
  // A read-only open works for files and folders alike, so the kind is taken from the open
  // descriptor below and not from an earlier look at the path. O_NONBLOCK keeps a pipe from
  // blocking the open.
  auto in = workspace_access::open_confined_io(source, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0,
                                               workspace_access::MissingFolders::Refuse);
  if (!in) return base::fail(io_error_to_fs_error(in.error()));
  struct stat st {};
  if (::fstat(in->get(), &st) != 0) return base::fail(base::IoError::last().text());
  if (S_ISDIR(st.st_mode)) {
    std::uint64_t counter = 0;
    TRY(copy_dir_recursive(source, target, counter, view));
  } else {
    (void)fs_records::capture_before_write(view, history, view.scope(), parent, target.path, "copyFile");
    TRY(workspace_access::atomic_copy_at(in->get(), parent.folder.get(), parent.name,
                                         workspace_access::ExistingTarget::Refuse));
  }
  return info_at(parent, target.path);
}

// Makes the top folder, then opens the source and fills the new folder through copy_folder_at. The
// caller sets the counter to its starting value; the top folder itself is not counted, only what
// lies inside.
base::Status copy_dir_recursive(const workspace_access::ResolvedPath& source,
                                const workspace_access::ResolvedPath& target, std::uint64_t& counter,
                                const workspace_access::ScopedRoots& view) {
  ASSIGN_OR_RETURN(workspace_access::ConfinedParent parent,
                   workspace_access::open_confined_parent(target, workspace_access::MissingFolders::Create));
  // The folder itself is made with mkdir, so one that appeared since the check is not merged into.
  if (::mkdirat(parent.folder.get(), parent.name.c_str(), 0777) != 0) {
    if (errno == EEXIST) return base::fail(std::string(workspace_access::kTargetExists));
    return base::fail(io_error_to_fs_error(base::IoError::last()));
  }
  // The folder was made a moment ago by name, so it is opened without following links: if a link
  // has taken its place, the copy fails here.
  base::UniqueFd made(
      ::openat(parent.folder.get(), parent.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!made) return base::fail(io_error_to_fs_error(base::IoError::last()));
  auto fd = workspace_access::open_confined_io(source, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0,
                                               workspace_access::MissingFolders::Refuse);
  if (!fd) return base::fail(fd.error().text());
  return copy_folder_at(fd->get(), source.path, made.get(), counter, view);
}

// Both ends go through the write resolver, since a move changes the source's folder as well.
// Unlike a copy, it does not create missing target folders, and it has no entry limit because the
// tree is renamed as one name.
base::Result<fs_records::ZorivuFileInfo> move_inner(const workspace_access::ScopedRoots& view,
                                                    const file_history::Store& history, std::string_view from,
                                                    std::string_view to) {
  ASSIGN_OR_RETURN(workspace_access::ResolvedPath source, workspace_access::resolve_for_write_in_root(view, from));
  TRY(guard(view, from, source.path, Op::Move));
  ASSIGN_OR_RETURN(workspace_access::ResolvedPath target, workspace_access::resolve_for_write_in_root(view, to));
  TRY(workspace_access::reject_symlink_leaf(fs::path(std::string(to))));
  if (exists_follow(target.path)) return base::fail(std::string(workspace_access::kTargetExists));
  ASSIGN_OR_RETURN(workspace_access::ConfinedParent from_parent,
                   workspace_access::open_confined_parent(source, workspace_access::MissingFolders::Refuse));
  ASSIGN_OR_RETURN(workspace_access::ConfinedParent to_parent,
                   workspace_access::open_confined_parent(target, workspace_access::MissingFolders::Refuse));
  if (auto moved = workspace_access::rename_over_at(from_parent.folder.get(), from_parent.name, to_parent.folder.get(),
                                                    to_parent.name, workspace_access::ExistingTarget::Refuse);
      !moved) {
    // The target can appear after the early check; mapping EEXIST to the same message gives the
    // caller one answer for both cases.
    if (moved.error().os_code == EEXIST) return base::fail(std::string(workspace_access::kTargetExists));
    return base::fail(io_error_to_fs_error(moved.error()));
  }
  // Recorded only after the rename succeeded, and skipped only when both ends are in scratch:
  // scratch to workspace and workspace to scratch are both recorded. The result is dropped,
  // because the move has already happened and must not be reported as failed.
  if (!(view.is_in_scratch(source.path) && view.is_in_scratch(target.path)))
    (void)file_history::capture_move(history, view.scope(), source.path, target.path, "moveFile");
  return info_at(to_parent, target.path);
}

base::Status delete_inner(const workspace_access::ScopedRoots& view, const file_history::Store& history,
                          std::string_view path) {
  ASSIGN_OR_RETURN(workspace_access::ResolvedPath resolved, workspace_access::resolve_for_write_in_root(view, path));
  TRY(guard(view, path, resolved.path, Op::Delete));
  // The guard has already refused the scratch folder itself, so what reaches this branch is
  // something inside it. It is removed directly and the history store is not involved.
  if (view.is_in_scratch(resolved.path)) {
    ASSIGN_OR_RETURN(workspace_access::ConfinedParent parent,
                     workspace_access::open_confined_parent(resolved, workspace_access::MissingFolders::Refuse));
    if (auto removed = workspace_access::remove_all_at(parent.folder.get(), parent.name); !removed)
      return base::fail(io_error_to_fs_error(removed.error()));
    return {};
  }
  return file_history::move_to_trash(history, view.scope(), resolved, "deleteFile");
}

// Asking for a folder that already exists succeeds and returns its details, so the call can be
// repeated. Missing folders on the way are created too: for a/b/c with only a present, b is made
// while opening the parent and c by the mkdirat.
base::Result<fs_records::ZorivuFileInfo> create_dir_inner(const workspace_access::ScopedRoots& view,
                                                          std::string_view path) {
  ASSIGN_OR_RETURN(workspace_access::ResolvedPath resolved, workspace_access::resolve_for_write_in_root(view, path));
  TRY(workspace_access::reject_symlink_leaf(fs::path(std::string(path))));
  struct stat st {};
  // Any stat failure, not just a missing path, falls through to the creation below, which then
  // reports the real error.
  if (::stat(resolved.path.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) return base::fail(std::string(kFileInTheWay));
    return fs_records::file_info(resolved.path);
  }
  ASSIGN_OR_RETURN(workspace_access::ConfinedParent parent,
                   workspace_access::open_confined_parent(resolved, workspace_access::MissingFolders::Create));
  if (::mkdirat(parent.folder.get(), parent.name.c_str(), 0777) != 0) {
    // Saved at once, because the fstatat in the next condition can overwrite errno and the message
    // would then describe the wrong call.
    const int err = errno;
    // A folder made meanwhile is as good; anything else in its place is not.
    if (err != EEXIST || ::fstatat(parent.folder.get(), parent.name.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode))
      return base::fail(io_error_to_fs_error(base::IoError::from_errno(err)));
  }
  return info_at(parent, resolved.path);
}

// The ordered JSON type writes keys in the order they are set, so entries comes before truncated.
// dump() throws on text that is not valid UTF-8, so names and paths must be converted before they
// get here.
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

// Lists one folder without descending. Hidden names are left out silently, and the result is
// sorted before it is cut to the limit.
base::Result<ZorivuDirListing> list_dir_inner(const workspace_access::ScopedRoots& view, std::string_view path) {
  // Holds the folded name beside its entry so that it is computed once and not in every
  // comparison; it is dropped when the entries move into the listing.
  struct Keyed {
    ZorivuDirEntry entry;
    std::string key;
  };
  // Folders come first, then folded names in byte order, so a folder z precedes a file a, and
  // file10 precedes file2. The stable sort keeps entries with equal keys in the order they were
  // read.
  auto sorted = [](std::vector<Keyed>& items) {
    std::stable_sort(items.begin(), items.end(), [](const Keyed& a, const Keyed& b) {
      if (a.entry.is_dir != b.entry.is_dir) return a.entry.is_dir;
      return a.key < b.key;
    });
  };
  ZorivuDirListing listing;
  // True for an empty path as well as for "/" or "//", since none holds another character. The
  // answer is then the list of roots, shown as folders of size 0 and not subject to the list
  // limit.
  if (path.find_first_not_of('/') == std::string_view::npos) {
    std::vector<Keyed> roots;
    for (const auto& r : view.snapshot()) {
      ZorivuDirEntry e{workspace_access::leaf_name(r), fs_records::path_text(r), true, 0};
      std::string key = workspace_access::fold_component(e.name);
      roots.push_back({std::move(e), std::move(key)});
    }
    sorted(roots);
    for (auto& k : roots) listing.entries.push_back(std::move(k.entry));
    return listing;
  }
  ASSIGN_OR_RETURN(workspace_access::ResolvedPath target,
                   workspace_access::resolve_path_in_root(view, path, workspace_access::Reach::Extended));
  const fs::path& resolved = target.path;
  struct stat st {};
  // Gives a plain message for a missing path or a file; the confined open that follows is what the
  // listing actually relies on.
  if (::stat(resolved.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return base::fail("Pfad ist kein Ordner: " + base::debug_quoted(resolved.native()));
  // Opened beneath the admitting folder: a folder on the way swapped for a link is not listed.
  auto fd = workspace_access::open_confined_io(target, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0,
                                               workspace_access::MissingFolders::Refuse);
  // fdopendir takes over the descriptor it is given and closedir closes it, hence the duplicate:
  // the original stays owned by fd and serves the fstatat calls in the loop.
  DIR* dir = fd ? ::fdopendir(::dup(fd->get())) : nullptr;
  if (!dir)
    return base::fail("Fehler beim Lesen des Ordners " + base::debug_quoted(resolved.native()) + ": " +
                      (fd ? base::IoError::last() : fd.error()).text());
  std::vector<Keyed> items;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view raw = e->d_name;
    if (raw == "." || raw == "..") continue;
    if (raw.starts_with(".zorivu-tmp-")) continue;
    const fs::path child = base::join_path(resolved, raw);
    if (view.hides(child)) continue;
    struct stat est {};
    // An entry deleted between readdir and this call is skipped, so a busy folder can still be
    // listed. Links are not followed: a link to a folder appears as a non-folder with the link's
    // own size.
    if (::fstatat(fd->get(), e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // The visibility test above used the raw bytes; only the displayed name is converted. A name
    // with invalid UTF-8 therefore shows replacement characters and no longer matches the name on
    // disk.
    ZorivuDirEntry entry{base::utf8_lossy(raw), fs_records::path_text(child), S_ISDIR(est.st_mode),
                         std::uint64_t(est.st_size)};
    std::string key = workspace_access::fold_component(entry.name);
    items.push_back({std::move(entry), std::move(key)});
  }
  ::closedir(dir);
  sorted(items);
  // Cutting only after the sort makes the kept entries the first in sort order, not whichever
  // readdir returned first. Exactly 1000 entries pass unmarked; 1001 become 1000 with truncated
  // set, and files are lost before folders.
  if (items.size() > kListLimit) {
    items.resize(kListLimit);
    listing.truncated = true;
  }
  for (auto& k : items) listing.entries.push_back(std::move(k.entry));
  return listing;
}

}  // namespace file_tools
