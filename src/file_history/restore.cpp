// Restoring single entries: content backups, moves, created files and trashed items.
#include "file_history/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/io_error.h"
#include "base/unique_fd.h"
#include "file_history/captures.h"
#include "framework/ipc.h"
#include "workspace_access/path_resolution.h"

namespace file_history {
namespace fs = std::filesystem;

namespace {

std::string fs_text(int err) { return zorivu::fs_error(base::IoError::from_errno(err)); }

FileHistoryRestoreResult result_for(const fs::path& path, bool removed, std::optional<std::string> undo) {
  return {path_text(path), leaf_name(path), removed, std::move(undo)};
}

base::Status make_parent(const fs::path& target) {
  std::error_code ec;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  if (ec) return base::fail(base::IoError::from_errno(ec.value()).text());
  return {};
}

bool exists_no_follow(const fs::path& p, struct stat* st = nullptr) {
  struct stat local {};
  return ::lstat(p.c_str(), st ? st : &local) == 0;
}

struct StoredCopy {
  std::string bytes;
  mode_t mode = 0600;
};

std::optional<StoredCopy> read_copy(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  StoredCopy copy;
  copy.mode = st.st_mode & 0777;
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    copy.bytes.append(buf, std::size_t(n));
  }
  return copy;
}

base::Result<FileHistoryRestoreResult> restore_move(const fs::path& folder, zorivu::Scope scope,
                                                    const zorivu::ScopedRoots& roots, const FileHistoryEntry& entry,
                                                    const fs::path& target) {
  ASSIGN_OR_RETURN(fs::path former, zorivu::resolve_for_write(roots, *entry.moved_from));
  struct stat st {};
  if (!exists_no_follow(target, &st)) return base::fail("Die verschobene Datei liegt nicht mehr an ihrem Zielort.");
  constexpr std::string_view kOccupied =
      "Am ursprünglichen Ort liegt bereits etwas. Benenne es um und versuche es noch einmal.";
  if (exists_no_follow(former)) return base::fail(std::string(kOccupied));
  TRY(make_parent(former));
  // No-replace, so an item that appeared at the former place meanwhile is never overwritten.
  if (::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, former.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return base::fail(std::string(kOccupied));
    TRY(move_across_devices(target, former, S_ISDIR(st.st_mode) ? ItemKind::Folder : ItemKind::File));
  }
  TRY(remove_entry(folder, entry.id));
  collect_garbage(scope);
  emit_changed(scope);
  return result_for(former, false, std::nullopt);
}

}  // namespace

std::string restore_result_json(const FileHistoryRestoreResult& r) {
  return "{\"path\":" + framework::json_string(r.path) + ",\"name\":" + framework::json_string(r.name) +
         ",\"removed\":" + (r.removed ? "true" : "false") +
         ",\"undoEntryId\":" + (r.undo_entry_id ? framework::json_string(*r.undo_entry_id) : "null") + "}";
}

base::Result<FileHistoryEntry> find_entry(const fs::path& folder, std::string_view id) {
  IndexLock lock;
  for (auto& e : read_index(folder)) {
    if (e.id == id) return std::move(e);
  }
  return base::fail("Der Eintrag wurde nicht gefunden.");
}

base::Result<std::optional<std::string>> capture_before_restore(zorivu::Scope scope, const fs::path& path) {
  auto id = capture_before_write_inner(scope, path, "restore");
  if (!id) {
    return base::fail("Die aktuelle Fassung ließ sich nicht sichern, deshalb wurde nichts überschrieben: " +
                      id.error());
  }
  return id;
}

base::Result<FileHistoryRestoreResult> restore_backup_entry(const fs::path& folder, zorivu::Scope scope,
                                                            const zorivu::ScopedRoots& roots,
                                                            const FileHistoryEntry& entry) {
  if (entry.kind == HistoryKind::Trash) {
    return base::fail("Dieser Eintrag liegt im Papierkorb — dafür ist die Papierkorb-Wiederherstellung zuständig.");
  }
  if (!entry.blob && entry.existed_before) {
    return base::fail(entry.note.value_or("Für diesen Eintrag wurde kein Inhalt gesichert."));
  }
  ASSIGN_OR_RETURN(zorivu::ResolvedPath resolved, zorivu::resolve_for_write_in_root(roots, entry.path));
  const fs::path& target = resolved.path;
  if (entry.moved_from) return restore_move(folder, scope, roots, entry, target);
  if (entry.existed_before) {
    auto blob = blob_path(folder, *entry.blob);
    std::optional<StoredCopy> copy;
    if (blob) copy = read_copy(*blob);
    if (!copy) return base::fail("Die Sicherung wurde nicht gefunden.");
    ASSIGN_OR_RETURN(auto undo, capture_before_restore(scope, target));
    TRY(make_parent(target));
    // The stored copy's permission bits: a private file stays private, a script stays executable.
    TRY(atomic_write(target, copy->bytes, copy->mode));
    emit_changed(scope);
    return result_for(target, false, std::move(undo));
  }
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return base::fail("Die Datei existiert nicht mehr.");
  TRY(move_to_trash(scope, resolved, "restore"));
  emit_changed(scope);
  return result_for(target, true, std::nullopt);
}

base::Result<FileHistoryRestoreResult> restore_trashed_entry(const fs::path& folder, zorivu::Scope scope,
                                                             const zorivu::ScopedRoots& roots,
                                                             const FileHistoryEntry& entry) {
  if (entry.kind != HistoryKind::Trash) return base::fail("Dieser Eintrag liegt nicht im Papierkorb.");
  std::optional<fs::path> blob;
  if (entry.blob) blob = blob_path(folder, *entry.blob);
  // The stored item itself counts, also a kept link whose target is gone.
  if (!blob || !exists_no_follow(*blob)) return base::fail("Der Papierkorb-Inhalt wurde nicht gefunden.");
  ASSIGN_OR_RETURN(fs::path target, zorivu::resolve_for_write(roots, entry.path));
  std::optional<std::string> undo;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode) || entry.is_dir) {
      return base::fail("Am ursprünglichen Ort liegt bereits ein Ordner. Benenne ihn um und versuche es noch einmal.");
    }
    ASSIGN_OR_RETURN(undo, capture_before_restore(scope, target));
  }
  TRY(make_parent(target));
  if (entry.is_dir) {
    if (::rename(blob->c_str(), target.c_str()) != 0) TRY(move_across_devices(*blob, target, ItemKind::Folder));
  } else {
    ASSIGN_OR_RETURN(fs::path staged, staging_path(target));
    TRY(copy_item(*blob, staged));
    if (auto replaced = replace_with_staged(staged, target); !replaced) {
      ::unlink(staged.c_str());
      return base::fail(replaced.error());
    }
    ::unlink(blob->c_str());
  }
  TRY(remove_entry(folder, entry.id));
  collect_garbage(scope);
  emit_changed(scope);
  return result_for(target, false, std::move(undo));
}

base::Result<fs::path> staging_path(const fs::path& target) {
  if (!target.has_parent_path() || target.parent_path() == target) return base::fail("Ungültiger Zielpfad.");
  return target.parent_path() / (".zorv-restore-" + std::to_string(::getpid()) + "-" + std::to_string(next_counter()));
}

base::Status replace_with_staged(const fs::path& temp, const fs::path& target) {
  if (::rename(temp.c_str(), target.c_str()) == 0) return {};
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && ::unlink(target.c_str()) != 0) return base::fail(fs_text(errno));
  if (::rename(temp.c_str(), target.c_str()) != 0) return base::fail(fs_text(errno));
  return {};
}

}  // namespace file_history
