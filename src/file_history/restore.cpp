// Restoring single entries: content backups, moves, created files and trashed items.
#include "file_history/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/guarded.h"
#include "base/io_error.h"
#include "base/unique_fd.h"
#include "file_history/captures.h"
#include "framework/app.h"
#include "framework/ipc.h"
#include "workspace_access/confined_open.h"
#include "workspace_access/file_write_locks.h"
#include "workspace_access/path_resolution.h"

namespace file_history {
namespace fs = std::filesystem;

namespace {

std::string fs_text(int err) { return workspace_core::fs_error(base::IoError::from_errno(err)); }

// One step for the whole process, empty unless a test sets it. The guard is needed because
// restores run on several pool threads.
base::Guarded<std::function<void()>>& after_resolved() {
  static base::Guarded<std::function<void()>> step;
  return step;
}

base::Result<workspace_access::ResolvedPath> resolve_target(const workspace_access::ScopedRoots& roots,
                                                            const std::string& path) {
  auto resolved = workspace_access::resolve_for_write_in_root(roots, path);
  if (resolved) {
    // The step is copied out and called after the guard is released, so it may take its time or
    // set another step without blocking on this lock.
    auto step = after_resolved().with_lock([](const std::function<void()>& s) { return s; });
    if (step) step();
  }
  return resolved;
}

// The target's write lock from its backup to its replacement, so a restore never lands inside
// another write of the file (whose rename would take it away) nor one inside it. None without an
// application (the store's own tests).
std::optional<workspace_access::internal::FileLock> lock_target(const Store& store, const fs::path& target) {
  // An application that holds no FileWriteLocks state also gives no lock, and the restore goes on
  // without one.
  const auto* locks = store.app() ? store.app()->state<workspace_access::FileWriteLocks>() : nullptr;
  if (locks == nullptr) return std::nullopt;
  return locks->acquire(target);
}

// The result is filled by position, so the order here must follow the fields of
// FileHistoryRestoreResult.
FileHistoryRestoreResult result_for(const fs::path& path, bool removed, std::optional<std::string> undo) {
  return {path_text(path), leaf_name(path), removed, std::move(undo)};
}

// Linux reports ELOOP when an open that must not follow links meets one, and EXDEV when openat2 is
// confined beneath a folder and the path would leave it. Callers turn both into the outside-roots
// text instead of a plain error.
bool is_link_on_the_way(const base::IoError& e) { return e.os_code == ELOOP || e.os_code == EXDEV; }

// The target's folder, opened beneath the folder that admitted it. A link met on the way was
// swapped in after resolution and leads outside, so it is refused as resolution refuses such a
// path; other failures give the plain error text.
base::Result<workspace_access::ConfinedParent> open_target_parent(const workspace_access::ResolvedPath& target,
                                                                  workspace_access::MissingFolders missing) {
  auto parent = workspace_access::open_confined_parent_io(target, missing);
  if (parent) return std::move(*parent);
  if (is_link_on_the_way(parent.error())) return base::fail(std::string(workspace_access::texts::kOutsideRoots));
  return base::fail(parent.error().text());
}

// The store's blobs/ folder and the blob's name in it.
struct StoredBlob {
  base::UniqueFd folder;
  std::string name;
};

base::Result<StoredBlob> open_blob(const fs::path& scope_folder, const std::string& name) {
  // O_PATH is enough because the descriptor only anchors later calls relative to the folder;
  // O_DIRECTORY makes the open fail if the path is something else. Whether the blob itself exists
  // is not tested here.
  base::UniqueFd fd(::open((scope_folder / "blobs").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return base::fail(fs_text(errno));
  return StoredBlob{std::move(fd), name};
}

// Any lstat failure reads as absent, while a link counts as present even when its target is gone.
bool exists_no_follow(const fs::path& p, struct stat* st = nullptr) {
  struct stat local {};
  return ::lstat(p.c_str(), st ? st : &local) == 0;
}

struct StoredCopy {
  std::string bytes;
  mode_t mode = 0600;
};

// Reads a backup together with its permission bits. Every failure gives nullopt, which the caller
// reports as one missing-backup message. A link in the blob's place is refused, and type and mode
// are taken from the open descriptor, so they describe the same file whose bytes are read.
std::optional<StoredCopy> read_copy(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  StoredCopy copy;
  // Keeps just the permission bits: 0100755 becomes 0755, and set-user-id, set-group-id and sticky
  // bits are dropped.
  copy.mode = st.st_mode & 0777;
  auto bytes = base::read_file(fd.get());
  if (!bytes) return std::nullopt;
  copy.bytes = *std::move(bytes);
  return copy;
}

// Takes the item from where the entry's move put it, `target`, back to entry.moved_from. Runs
// under the target's write lock, which restore_backup_entry holds when there is one.
base::Result<FileHistoryRestoreResult> restore_move(const Store& store, const fs::path& folder,
                                                    workspace_core::Scope scope,
                                                    const workspace_access::ScopedRoots& roots,
                                                    const FileHistoryEntry& entry,
                                                    const workspace_access::ResolvedPath& target) {
  ASSIGN_OR_RETURN(workspace_access::ResolvedPath former, resolve_target(roots, *entry.moved_from));
  constexpr std::string_view kGone = "Die verschobene Datei liegt nicht mehr an ihrem Zielort.";
  // The item's present place is opened and checked before the former folder is touched. Missing
  // folders are refused here, since creating them could not bring the item back, and a vanished
  // item therefore leaves no new empty folders at the former place.
  auto from = workspace_access::open_confined_parent_io(target, workspace_access::MissingFolders::Refuse);
  if (!from && is_link_on_the_way(from.error())) return base::fail(std::string(workspace_access::texts::kOutsideRoots));
  struct stat st {};
  if (!from || ::fstatat(from->folder.get(), from->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return base::fail(std::string(kGone));
  constexpr std::string_view kOccupied =
      "Am ursprünglichen Ort liegt bereits etwas. Benenne es um und versuche es noch einmal.";
  ASSIGN_OR_RETURN(workspace_access::ConfinedParent to,
                   open_target_parent(former, workspace_access::MissingFolders::Create));
  struct stat there {};
  // Gives the clear message early and counts a dangling link as occupied too. The rename below
  // still has to refuse replacement by itself, because something can appear between the two calls.
  if (::fstatat(to.folder.get(), to.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0)
    return base::fail(std::string(kOccupied));
  // No-replace, so an item that appeared at the former place meanwhile is never overwritten.
  if (::renameat2(from->folder.get(), from->name.c_str(), to.folder.get(), to.name.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return base::fail(std::string(kOccupied));
    // Every failure other than EEXIST ends up here, such as EXDEV between filesystems or EINVAL
    // where the filesystem has no no-replace rename. The item's kind comes from the check made
    // above.
    auto moved = move_across_devices_at(from->folder.get(), from->name, target.path, to.folder.get(), to.name,
                                        S_ISDIR(st.st_mode) ? ItemKind::Folder : ItemKind::File);
    if (!moved) {
      workspace_access::remove_made_folders(to);
      return base::fail(moved.error());
    }
  }
  // The entry is dropped only after the item has moved, so a failed move keeps it and can be tried
  // again. Garbage collection follows, once the index no longer names the entry.
  TRY(remove_entry(store, folder, entry.id));
  collect_garbage(store, scope);
  emit_changed(store, scope);
  return result_for(former.path, false, std::nullopt);
}

}  // namespace

std::string restore_result_json(const FileHistoryRestoreResult& r) {
  return "{\"path\":" + framework::json_string(r.path) + ",\"name\":" + framework::json_string(r.name) +
         ",\"removed\":" + (r.removed ? "true" : "false") +
         ",\"undoEntryId\":" + (r.undo_entry_id ? framework::json_string(*r.undo_entry_id) : "null") + "}";
}

// Holds the index lock only while reading and searching. The entry returned is a snapshot, and the
// index may have changed by the time the caller uses it.
base::Result<FileHistoryEntry> find_entry(const Store& store, const fs::path& folder, std::string_view id) {
  IndexLock lock(store);
  for (auto& e : read_index(store, folder)) {
    if (e.id == id) return std::move(e);
  }
  return base::fail("Der Eintrag wurde nicht gefunden.");
}

// Callers must stop on an error, since its text promises that nothing was overwritten. A success
// may still hold no id, which then reaches the result as a missing undo id.
base::Result<std::optional<std::string>> capture_before_restore(const Store& store, workspace_core::Scope scope,
                                                                int parent, const std::string& name,
                                                                const fs::path& path) {
  auto id = capture_before_write_at(store, scope, parent, name, path, "restore");
  if (!id) {
    return base::fail("Die aktuelle Fassung ließ sich nicht sichern, deshalb wurde nichts überschrieben: " +
                      id.error());
  }
  return id;
}

// Undoes one non-trash entry in one of three ways: a move goes back, a file that existed gets its
// stored bytes, and a file that did not exist before is taken away. Unlike the other two, the move
// also removes its entry from the index.
base::Result<FileHistoryRestoreResult> restore_backup_entry(const Store& store, const fs::path& folder,
                                                            workspace_core::Scope scope,
                                                            const workspace_access::ScopedRoots& roots,
                                                            const FileHistoryEntry& entry) {
  if (entry.kind == HistoryKind::Trash) {
    return base::fail("Dieser Eintrag liegt im Papierkorb — dafür ist die Papierkorb-Wiederherstellung zuständig.");
  }
  // Past this check, existed_before implies a blob, which the dereference of entry.blob below
  // relies on.
  if (!entry.blob && entry.existed_before) {
    return base::fail(entry.note.value_or("Für diesen Eintrag wurde kein Inhalt gesichert."));
  }
  ASSIGN_OR_RETURN(workspace_access::ResolvedPath resolved, resolve_target(roots, entry.path));
  const fs::path& target = resolved.path;
  // Taken before any content is read and held until return, so restore_move and the backup with
  // its following write are covered as well.
  const auto lock = lock_target(store, target);
  // Moves are tested before existed_before, as in action_of in rewind.cpp. The two orders must
  // agree, or a rewind would announce one action and carry out another.
  if (entry.moved_from) return restore_move(store, folder, scope, roots, entry, resolved);
  if (entry.existed_before) {
    auto blob = blob_path(folder, *entry.blob);
    std::optional<StoredCopy> copy;
    if (blob) copy = read_copy(*blob);
    if (!copy) return base::fail("Die Sicherung wurde nicht gefunden.");
    // A mode recorded in the entry wins over the bits of the blob file itself.
    if (entry.mode) copy->mode = mode_t(*entry.mode);
    ASSIGN_OR_RETURN(workspace_access::ConfinedParent parent,
                     open_target_parent(resolved, workspace_access::MissingFolders::Create));
    // The current content is captured before the write. If that fails, the write is skipped and
    // its error takes the same path as a failed write, so folders made for this restore are
    // cleaned up in both cases.
    auto undo = capture_before_restore(store, scope, parent.folder.get(), parent.name, target);
    // The stored copy's permission bits: a private file stays private, a script stays executable.
    base::Status written = undo ? atomic_write_at(parent.folder.get(), parent.name, copy->bytes, copy->mode)
                                : base::Status(base::fail(undo.error()));
    if (!written) {
      workspace_access::remove_made_folders(parent);
      return base::fail(written.error());
    }
    emit_changed(store, scope);
    return result_for(target, false, *std::move(undo));
  }
  // Taking away a created file must not create folders, so a missing folder simply means that the
  // file is gone.
  auto parent = workspace_access::open_confined_parent_io(resolved, workspace_access::MissingFolders::Refuse);
  if (!parent && is_link_on_the_way(parent.error()))
    return base::fail(std::string(workspace_access::texts::kOutsideRoots));
  struct stat st {};
  if (!parent || ::fstatat(parent->folder.get(), parent->name.c_str(), &st, 0) != 0)
    return base::fail("Die Datei existiert nicht mehr.");
  // The file is handed to move_to_trash instead of being unlinked here. The result says removed
  // and carries no undo id.
  TRY(move_to_trash(store, scope, resolved, "restore"));
  emit_changed(store, scope);
  return result_for(target, true, std::nullopt);
}

// Puts a trashed item back at its old path. A file may replace a file, which is backed up first;
// as soon as a folder is involved on either side, an occupied place stops the restore.
base::Result<FileHistoryRestoreResult> restore_trashed_entry(const Store& store, const fs::path& folder,
                                                             workspace_core::Scope scope,
                                                             const workspace_access::ScopedRoots& roots,
                                                             const FileHistoryEntry& entry) {
  if (entry.kind != HistoryKind::Trash) return base::fail("Dieser Eintrag liegt nicht im Papierkorb.");
  std::optional<fs::path> blob;
  if (entry.blob) blob = blob_path(folder, *entry.blob);
  // The stored item itself counts, also a kept link whose target is gone.
  if (!blob || !exists_no_follow(*blob)) return base::fail("Der Papierkorb-Inhalt wurde nicht gefunden.");
  ASSIGN_OR_RETURN(workspace_access::ResolvedPath resolved, resolve_target(roots, entry.path));
  const fs::path& target = resolved.path;
  const auto lock = lock_target(store, target);
  // Opened before the target's folders are created, so a store that can't be opened leaves nothing
  // behind.
  ASSIGN_OR_RETURN(StoredBlob stored, open_blob(folder, *entry.blob));
  ASSIGN_OR_RETURN(workspace_access::ConfinedParent parent,
                   open_target_parent(resolved, workspace_access::MissingFolders::Create));
  constexpr std::string_view kFolderThere =
      "Am ursprünglichen Ort liegt bereits ein Ordner. Benenne ihn um und versuche es noch einmal.";
  std::optional<std::string> undo;
  struct stat st {};
  if (::fstatat(parent.folder.get(), parent.name.c_str(), &st, 0) == 0) {
    // A trashed file over an existing file passes and is captured below. A trashed folder over a
    // file, or anything over a folder, is refused.
    if (S_ISDIR(st.st_mode) || entry.is_dir) return base::fail(std::string(kFolderThere));
    ASSIGN_OR_RETURN(undo, capture_before_restore(store, scope, parent.folder.get(), parent.name, target));
  }
  base::Status placed;
  if (entry.is_dir) {
    // No-replace: a folder or file that appeared at the place meanwhile stays.
    if (::renameat2(stored.folder.get(), stored.name.c_str(), parent.folder.get(), parent.name.c_str(),
                    RENAME_NOREPLACE) != 0) {
      // EEXIST means that the place was taken since the check. Other rename errors fall back to
      // move_across_devices_at.
      placed = errno == EEXIST ? base::Status(base::fail(std::string(kFolderThere)))
                               : move_across_devices_at(stored.folder.get(), stored.name, *blob, parent.folder.get(),
                                                        parent.name, ItemKind::Folder);
    }
  } else {
    placed = copy_item_at(stored.folder.get(), stored.name, *blob, parent.folder.get(), parent.name);
    // The stored file is unlinked only after its copy succeeded, so a failed copy leaves the trash
    // content for another try.
    if (placed) ::unlinkat(stored.folder.get(), stored.name.c_str(), 0);
  }
  if (!placed) {
    workspace_access::remove_made_folders(parent);
    return base::fail(placed.error());
  }
  // Reached only with the item in place, so a failed restore keeps its trash entry.
  TRY(remove_entry(store, folder, entry.id));
  collect_garbage(store, scope);
  emit_changed(store, scope);
  return result_for(target, false, std::move(undo));
}

namespace testing {

// Replaces the earlier step, which otherwise stays set for every later restore in the process;
// passing an empty function turns it off.
void after_target_resolved(std::function<void()> step) {
  after_resolved().with_lock([&](std::function<void()>& s) { s = std::move(step); });
}

}  // namespace testing

}  // namespace file_history
