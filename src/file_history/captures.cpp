// Backups before writes, records of moves, and deletions into the trash.
#include "file_history/captures.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/io_error.h"
#include "base/log.h"
#include "base/private_files.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "file_history/file_history.h"
#include "file_history/leases.h"
#include "workspace_access/atomic_write.h"

namespace file_history {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1'048'576;

std::string error_text(int err) { return base::IoError::from_errno(err).text(); }
std::string fs_text(int err) { return zorivu::fs_error(base::IoError::from_errno(err)); }

FileHistoryEntry base_entry(std::string id, HistoryKind kind, const fs::path& path, std::string_view operation,
                            std::uint64_t at_ms, std::optional<EntryAttribution> attribution) {
  FileHistoryEntry e;
  e.id = std::move(id);
  e.kind = kind;
  e.path = path_text(path);
  e.name = leaf_name(path);
  e.operation = std::string(operation);
  e.at_ms = at_ms;
  e.attribution = std::move(attribution);
  return e;
}

std::string over_limit_note(std::uint64_t size) {
  return "Die Datei ist mit " + std::to_string(size / kMiB) + " MB größer als die Sicherungsgrenze von 100 MB und " +
         "wurde nicht gesichert.";
}

std::string deleted_for_good_note(std::uint64_t size) {
  return "Der Inhalt liegt auf einem anderen Dateisystem und ist mit " + std::to_string(size / kMiB) +
         " MB größer als die Sicherungsgrenze von 100 MB. Er wurde deshalb endgültig gelöscht und nicht in den "
         "Papierkorb verschoben.";
}

// Removes a folder with everything in it, or one file or link; 0 or the errno.
int remove_item(const fs::path& path, ItemKind kind) {
  std::error_code ec;
  if (kind == ItemKind::Folder) {
    fs::remove_all(path, ec);
  } else if (::unlink(path.c_str()) != 0) {
    return errno;
  }
  return ec.value();
}

struct OpenSource {
  base::UniqueFd fd;
  struct stat st {};
};

// The file to back up, links followed; anything but a regular file or a folder is refused, as a
// device or pipe has no content to keep and reading one may never end.
base::Result<OpenSource> open_source(const fs::path& path) {
  OpenSource source{base::UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)), {}};
  if (!source.fd) return base::fail(fs_text(errno));
  if (::fstat(source.fd.get(), &source.st) != 0) return base::fail(fs_text(errno));
  if (!S_ISREG(source.st.st_mode) && !S_ISDIR(source.st.st_mode)) return base::fail(fs_text(EINVAL));
  return source;
}

}  // namespace

std::string path_text(const fs::path& path) { return base::utf8_lossy(path.native()); }

std::string leaf_name(const fs::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  fs::path trimmed(text);
  auto leaf = trimmed.filename();
  if (leaf.empty() || leaf == "..") return path_text(path);
  if (leaf == "." && trimmed.has_parent_path()) return leaf_name(trimmed.parent_path());
  return path_text(leaf);
}

base::Result<std::string> require_entry(std::optional<std::string> id) {
  if (!id) return base::fail("Der Verlauf ließ sich nicht schreiben.");
  return *std::move(id);
}

base::Result<std::optional<std::string>> capture_before_write_inner(zorivu::Scope scope, const fs::path& path,
                                                                    std::string_view operation) {
  auto folder = scope_folder(scope);
  if (!folder) return base::fail("Der Verlauf ist nicht verfügbar.");
  const std::uint64_t at_ms = now_ms();
  auto attribution = current_attribution(scope);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    auto e = base_entry(next_id(), HistoryKind::Backup, path, operation, at_ms, attribution);
    ASSIGN_OR_RETURN(auto id, require_entry(append_entry(scope, std::move(e))));
    return std::optional<std::string>(std::move(id));
  }
  if (S_ISDIR(st.st_mode)) return std::optional<std::string>();
  // Opened without waiting (a FIFO has no writer) and judged by what was opened, not by the
  // name, which may have changed since the stat.
  auto source = open_source(path);
  std::uint64_t size = std::uint64_t(source ? source->st.st_size : st.st_size);
  auto over_limit = [&](std::uint64_t seen) -> base::Result<std::optional<std::string>> {
    auto e = base_entry(next_id(), HistoryKind::Backup, path, operation, at_ms, attribution);
    e.size = seen;
    e.existed_before = true;
    e.note = over_limit_note(seen);
    ASSIGN_OR_RETURN(auto id, require_entry(append_entry(scope, std::move(e))));
    return std::optional<std::string>(std::move(id));
  };
  if (source && S_ISDIR(source->st.st_mode)) return std::optional<std::string>();
  if (size > kBackupLimit) return over_limit(size);
  std::string id = next_id();
  auto blob = blob_path(*folder, id);
  if (!blob) return base::fail("Ungültige Eintrags-Id.");
  if (auto made = base::create_private_dirs(blob->parent_path()); !made) {
    return base::fail("Blob-Ordner nicht anlegbar: " + made.error());
  }
  auto e = base_entry(id, HistoryKind::Backup, path, operation, at_ms, attribution);
  e.size = size;
  e.existed_before = true;
  // The limit counts the bytes read: a size that lies (0 for /proc files) cannot fill the store.
  base::Result<zorivu::CopyOutcome> copied =
      source ? zorivu::atomic_copy_bounded(source->fd.get(), source->st.st_mode, *blob, kBackupLimit)
             : base::Result<zorivu::CopyOutcome>(base::fail(source.error()));
  if (copied && *copied == zorivu::CopyOutcome::OverLimit) return over_limit(std::max(size, kBackupLimit + 1));
  if (!copied) {
    std::error_code ec;
    fs::remove(*blob, ec);
    e.note = "Die Sicherung ist fehlgeschlagen: " + copied.error();
    (void)append_entry(scope, std::move(e));
    return base::fail(copied.error());
  }
  e.blob = id;
  ASSIGN_OR_RETURN(auto stored, require_entry(append_entry(scope, std::move(e))));
  return std::optional<std::string>(std::move(stored));
}

std::optional<std::string> capture_move(zorivu::Scope scope, const fs::path& from, const fs::path& to,
                                        std::string_view operation) {
  auto attribution = current_attribution(scope);
  auto e = base_entry(next_id(), HistoryKind::Backup, to, operation, now_ms(), std::move(attribution));
  struct stat st {};
  e.is_dir = ::stat(to.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  e.moved_from = path_text(from);
  return append_entry(scope, std::move(e));
}

base::Status move_to_trash(zorivu::Scope scope, const fs::path& path, std::string_view operation) {
  auto folder = scope_folder(scope);
  if (!folder) return base::fail("Der Papierkorb ist nicht verfügbar.");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::fail(error_text(errno));
  const ItemKind kind = S_ISDIR(st.st_mode) ? ItemKind::Folder : ItemKind::File;
  std::string id = next_id();
  auto blob = blob_path(*folder, id);
  if (!blob) return base::fail("Ungültige Eintrags-Id.");
  TRY(base::create_private_dirs(blob->parent_path()));
  if (::rename(path.c_str(), blob->c_str()) != 0) {
    const int err = errno;
    // Only another file system calls for copying: any other refusal leaves the item where it is.
    if (err != EXDEV) return base::fail(fs_text(err));
    const std::uint64_t size = tree_size(path);
    if (size > kBackupLimit) {
      if (int removed = remove_item(path, kind); removed != 0) return base::fail(fs_text(removed));
      auto e = base_entry(next_id(), HistoryKind::Trash, path, operation, now_ms(), current_attribution(scope));
      e.is_dir = kind == ItemKind::Folder;
      e.size = size;
      e.existed_before = true;
      e.note = deleted_for_good_note(size);
      (void)append_entry(scope, std::move(e));
      return {};
    }
    TRY(move_across_devices(path, *blob, kind));
  }
  auto e = base_entry(id, HistoryKind::Trash, path, operation, 0, std::nullopt);
  e.size = tree_size(*blob);
  e.attribution = current_attribution(scope);
  e.at_ms = now_ms();
  e.is_dir = kind == ItemKind::Folder;
  e.existed_before = true;
  e.blob = id;
  if (append_entry(scope, std::move(e))) return {};
  bool back = ::rename(blob->c_str(), path.c_str()) == 0 || move_across_devices(*blob, path, kind).has_value();
  if (back) return base::fail("Der Verlauf ließ sich nicht schreiben, deshalb wurde nichts gelöscht.");
  return base::fail(
      "Der Verlauf ließ sich nicht schreiben. Die Datei ist nicht mehr an ihrem Platz, sondern liegt "
      "unter " +
      path_text(*blob) + " und muss von dort zurückgeholt werden.");
}

base::Status copy_item(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return base::fail(fs_text(errno));
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    auto target = fs::read_symlink(from, ec);
    if (ec) return base::fail(fs_text(ec.value()));
    if (::symlink(target.c_str(), to.c_str()) != 0) return base::fail(fs_text(errno));
    return {};
  }
  if (S_ISFIFO(st.st_mode)) {
    if (::mkfifo(to.c_str(), st.st_mode & 0777) != 0) return base::fail(fs_text(errno));
    return {};
  }
  if (!S_ISREG(st.st_mode)) {
    // A socket or device has no content to keep, and opening one could block or act on hardware.
    base::log_line("file-history: Übersprungen, weder Datei, Ordner noch Verknüpfung: " + path_text(from));
    return {};
  }
  return zorivu::atomic_copy(from, to);
}

base::Status copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return base::fail(error_text(ec.value()));
  fs::directory_iterator it(from, ec);
  if (ec) return base::fail(error_text(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::fail(error_text(ec.value()));
    const fs::path source = it->path();
    const fs::path target = to / source.filename();
    auto status = it->symlink_status(ec);
    if (ec) return base::fail(error_text(ec.value()));
    if (fs::is_directory(status)) {
      TRY(copy_tree(source, target));
    } else if (fs::is_symlink(status)) {
      auto points_to = fs::read_symlink(source, ec);
      if (ec) {
        return base::fail("Die Verknüpfung " + path_text(source) + " ließ sich nicht lesen: " + error_text(ec.value()));
      }
      if (::symlink(points_to.c_str(), target.c_str()) != 0) {
        return base::fail("Die Verknüpfung " + path_text(source) + " ließ sich nicht sichern, deshalb wurde nichts " +
                          "gelöscht: " + error_text(errno));
      }
    } else {
      TRY(copy_item(source, target));
    }
  }
  if (ec) return base::fail(error_text(ec.value()));
  return {};
}

base::Status move_across_devices(const fs::path& from, const fs::path& to, ItemKind kind) {
  if (kind == ItemKind::Folder) {
    TRY(copy_tree(from, to));
  } else {
    TRY(copy_item(from, to));
  }
  if (int err = remove_item(from, kind); err != 0) return base::fail(fs_text(err));
  return {};
}

std::uint64_t tree_size(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return std::uint64_t(st.st_size);
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return 0;
  std::vector<std::string> names;
  while (dirent* d = ::readdir(dir)) {
    std::string_view name = d->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  std::uint64_t total = 0;
  for (const auto& name : names) total += tree_size(path / name);
  return total;
}

}  // namespace file_history
