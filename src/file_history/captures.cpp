// Backups before writes, records of moves, and deletions into the trash.
#include "file_history/captures.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <functional>
#include <vector>

#include "base/atomic_file.h"
#include "base/component_path.h"
#include "base/io_error.h"
#include "base/log.h"
#include "base/private_files.h"
#include "base/random.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "file_history/file_history.h"
#include "file_history/leases.h"
#include "workspace_access/atomic_write.h"
#include "workspace_access/confined_open.h"

namespace file_history {
namespace fs = std::filesystem;

namespace {

// Sizes in messages are divided by this and rounded down: 158,000,000 bytes are shown as 150 MB.
constexpr std::uint64_t kMiB = 1'048'576;

std::string error_text(int err) { return base::IoError::from_errno(err).text(); }
// Takes errno as an argument so that its value is read before another call can change it. Unlike
// error_text, the wording comes from workspace_core.
std::string fs_text(int err) { return workspace_core::fs_error(base::IoError::from_errno(err)); }

// Sets only what all entries share. Size, blob, mode, note and the flags keep their defaults until
// the caller sets them, and a default carries meaning: an entry without existed_before records
// that there was no file.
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

// The limit of 100 MB is written out in both notes, so they must change together with
// kBackupLimit.
std::string over_limit_note(std::uint64_t size) {
  return "Die Datei ist mit " + std::to_string(size / kMiB) + " MB größer als die Sicherungsgrenze von 100 MB und " +
         "wurde nicht gesichert.";
}

std::string deleted_for_good_note(std::uint64_t size) {
  return "Der Inhalt liegt auf einem anderen Dateisystem und ist mit " + std::to_string(size / kMiB) +
         " MB größer als die Sicherungsgrenze von 100 MB. Er wurde deshalb endgültig gelöscht und nicht in den "
         "Papierkorb verschoben.";
}

// A path's folder (opened as it stands) and its last name; EINVAL for a path without either.
// Only for the store's own folders: the workspace's are opened confined.
struct Opened {
  base::UniqueFd folder;
  std::string name;
};

std::expected<Opened, int> open_parent(const fs::path& path) {
  auto name = base::last_name(path);
  auto parent = base::parent_path(path);
  if (!name || !parent) return std::unexpected(EINVAL);
  // O_PATH is enough for a folder that only serves as the base of *at calls. A bare name such as
  // "a.txt" has an empty parent, which means the current folder.
  base::UniqueFd fd(::open(parent->empty() ? "." : parent->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  return Opened{std::move(fd), *name};
}

std::expected<std::string, int> read_link_at(int folder, const std::string& name) {
  std::string target(PATH_MAX, '\0');
  ssize_t n = ::readlinkat(folder, name.c_str(), target.data(), target.size());
  if (n < 0) return std::unexpected(errno);
  // readlinkat adds no terminating null and returns the length, so the buffer is cut to it. Linux
  // keeps link targets shorter than PATH_MAX, so the target fits.
  target.resize(std::size_t(n));
  return target;
}

struct OpenSource {
  base::UniqueFd fd;
  // Taken from the open descriptor, so it describes what will be read even if the name points
  // elsewhere by now.
  struct stat st {};
};

// The file to back up, a last link followed; anything but a regular file or a folder is
// refused, as a device or pipe has no content to keep and reading one may never end.
base::Result<OpenSource> open_source(int folder, const std::string& name) {
  // O_NONBLOCK makes opening a pipe that has no writer return at once, so that the type test below
  // can refuse it.
  OpenSource source{base::UniqueFd(::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)), {}};
  if (!source.fd) return base::fail(fs_text(errno));
  if (::fstat(source.fd.get(), &source.st) != 0) return base::fail(fs_text(errno));
  // Folders pass, so that the caller can tell "nothing to back up" from a failure.
  if (!S_ISREG(source.st.st_mode) && !S_ISDIR(source.st.st_mode)) return base::fail(fs_text(EINVAL));
  return source;
}

// `temp` made by `make` in `to_folder`, then renamed to `to_name` there (replacing what is
// there); the temporary goes when either step fails. Links and pipes have no content for base's
// writer to stream, so they are made under a random name here and moved into place.
base::Status place_made(int to_folder, const std::string& to_name, const std::function<int(const char*)>& make) {
  const std::string temp = std::string(kStagingPrefix) + base::random_uuid_hex();
  if (make(temp.c_str()) != 0) return base::fail(fs_text(errno));
  if (::renameat(to_folder, temp.c_str(), to_folder, to_name.c_str()) != 0) {
    // Saved first because unlinkat may overwrite errno.
    const int err = errno;
    ::unlinkat(to_folder, temp.c_str(), 0);
    return base::fail(fs_text(err));
  }
  return {};
}

}  // namespace

// Bytes that are no UTF-8 are replaced, so the result is for entries and messages. File calls need
// the path itself.
std::string path_text(const fs::path& path) { return base::utf8_lossy(path.native()); }

// The name to show for a path. "/a/b/" gives "b" and "/a/." gives "a", by asking again for the
// parent. Where no name can be told, as for "/" or "a/..", the whole path is returned.
std::string leaf_name(const fs::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  fs::path trimmed(text);
  auto leaf = trimmed.filename();
  if (leaf.empty() || leaf == "..") return path_text(path);
  if (leaf == "." && trimmed.has_parent_path()) return leaf_name(trimmed.parent_path());
  return path_text(leaf);
}

// Turns a failed append into an error, so that a caller that must not go on without a record stops
// there.
base::Result<std::string> require_entry(std::optional<std::string> id) {
  if (!id) return base::fail("Der Verlauf ließ sich nicht schreiben.");
  return *std::move(id);
}

// An id means an entry was written, an empty optional that the target is a folder and nothing was
// recorded, and an error that no proper record exists. The usual way is through
// capture_before_write_at; the rest handles a parent folder that could not be opened.
base::Result<std::optional<std::string>> capture_before_write_inner(const Store& store, workspace_core::Scope scope,
                                                                    const workspace_access::ResolvedPath& item,
                                                                    std::string_view operation) {
  auto parent = workspace_access::open_confined_parent_io(item, workspace_access::MissingFolders::Refuse);
  if (parent) return capture_before_write_at(store, scope, parent->folder.get(), parent->name, item.path, operation);
  // An error without a system code becomes 0, matches neither exception below and is returned as a
  // failure.
  const int err = parent.error().os_code.value_or(0);
  // A missing folder holds no file: the write that follows makes a new one.
  if (err != ENOENT && err != ENOTDIR) return base::fail(workspace_core::fs_error(parent.error()));
  auto folder = scope_folder(store, scope);
  if (!folder) return base::fail("Der Verlauf ist nicht verfügbar.");
  // Neither existed_before nor a blob is set: the entry says that the path held no file before the
  // write.
  auto e = base_entry(next_id(store), HistoryKind::Backup, item.path, operation, now_ms(),
                      current_attribution(store, scope));
  ASSIGN_OR_RETURN(auto id, require_entry(append_entry(store, scope, std::move(e))));
  return std::optional<std::string>(std::move(id));
}

base::Result<std::optional<std::string>> capture_before_write_at(const Store& store, workspace_core::Scope scope,
                                                                 int parent, const std::string& name,
                                                                 const fs::path& path, std::string_view operation) {
  struct stat st {};
  SeenTarget seen;
  // Flag 0 follows a link, so the target's type and size count, in line with open_source. When the
  // stat fails, `seen` stays empty and the path is recorded as having held no file.
  if (::fstatat(parent, name.c_str(), &st, 0) == 0) seen = st;
  return capture_before_write_seen(store, scope, parent, name, path, operation, seen);
}

// The paths end differently: no earlier file gives an entry without content, a folder gives none,
// a file over the limit gives an entry with a note, and anything else is copied into the blob
// first and recorded after. Oversized files count as success and do not hold up the write.
base::Result<std::optional<std::string>> capture_before_write_seen(const Store& store, workspace_core::Scope scope,
                                                                   int parent, const std::string& name,
                                                                   const fs::path& path, std::string_view operation,
                                                                   const SeenTarget& seen) {
  auto folder = scope_folder(store, scope);
  if (!folder) return base::fail("Der Verlauf ist nicht verfügbar.");
  // Read once before the copy, so the entry bears the time the capture began, however long the
  // copy takes.
  const std::uint64_t at_ms = now_ms();
  auto attribution = current_attribution(store, scope);
  if (!seen) {
    auto e = base_entry(next_id(store), HistoryKind::Backup, path, operation, at_ms, attribution);
    ASSIGN_OR_RETURN(auto id, require_entry(append_entry(store, scope, std::move(e))));
    return std::optional<std::string>(std::move(id));
  }
  const struct stat& st = *seen;
  if (S_ISDIR(st.st_mode)) return std::optional<std::string>();
  // Opened without waiting (a FIFO has no writer) and judged by what was opened, not by the
  // name, which may have changed since the stat.
  auto source = open_source(parent, name);
  // A failed open is not returned yet: the stat's size stands in, and the error goes into `copied`
  // below so that the failure is recorded as well.
  std::uint64_t size = std::uint64_t(source ? source->st.st_size : st.st_size);
  auto over_limit = [&](std::uint64_t counted) -> base::Result<std::optional<std::string>> {
    auto e = base_entry(next_id(store), HistoryKind::Backup, path, operation, at_ms, attribution);
    e.size = counted;
    e.existed_before = true;
    e.note = over_limit_note(counted);
    ASSIGN_OR_RETURN(auto id, require_entry(append_entry(store, scope, std::move(e))));
    return std::optional<std::string>(std::move(id));
  };
  // Asked again of the opened file, since the name may have become a folder after `seen` was
  // taken.
  if (source && S_ISDIR(source->st.st_mode)) return std::optional<std::string>();
  if (size > kBackupLimit) return over_limit(size);
  // The blob and its entry share this id; that is how the content is found again.
  std::string id = next_id(store);
  auto blob = blob_path(*folder, id);
  if (!blob) return base::fail("Ungültige Eintrags-Id.");
  if (auto made = base::create_private_dirs(blob->parent_path()); !made) {
    return base::fail("Blob-Ordner nicht anlegbar: " + made.error());
  }
  auto e = base_entry(id, HistoryKind::Backup, path, operation, at_ms, attribution);
  e.size = size;
  e.existed_before = true;
  // The limit counts the bytes read: a size that lies (0 for /proc files) cannot fill the store.
  // The copy is the user's alone; its file's own bits go into the entry for the restore.
  base::Result<workspace_access::CopyOutcome> copied =
      source ? workspace_access::atomic_copy_bounded(source->fd.get(), 0600, *blob, kBackupLimit)
             : base::Result<workspace_access::CopyOutcome>(base::fail(source.error()));
  // The copy can pass the limit although the reported size did not. The entry then gets at least
  // kBackupLimit + 1, so a file reported as 0 bytes is not noted as an empty one.
  if (copied && *copied == workspace_access::CopyOutcome::OverLimit)
    return over_limit(std::max(size, kBackupLimit + 1));
  // The failed attempt is recorded without a blob, so the history shows why there is no content.
  // The append's own result is dropped, as the copy's error is what the caller needs.
  if (!copied) {
    std::error_code ec;
    fs::remove(*blob, ec);
    e.note = "Die Sicherung ist fehlgeschlagen: " + copied.error();
    (void)append_entry(store, scope, std::move(e));
    return base::fail(copied.error());
  }
  // Set only after the copy succeeded, so an entry that names a blob has its complete content.
  e.blob = id;
  // `source` holds a value here, because a failed open became the error in `copied` and returned
  // above. The mask leaves out the setuid, setgid and sticky bits.
  e.mode = std::uint32_t(source->st.st_mode & 0777);
  ASSIGN_OR_RETURN(auto stored, require_entry(append_entry(store, scope, std::move(e))));
  return std::optional<std::string>(std::move(stored));
}

// Call it after the move: the type is read from `to`, and an item not there yet would be recorded
// as no folder. The entry is of the Backup kind and is told apart by moved_from. A failed append
// comes back as an empty optional, leaving the caller to decide.
std::optional<std::string> capture_move(const Store& store, workspace_core::Scope scope, const fs::path& from,
                                        const fs::path& to, std::string_view operation) {
  auto attribution = current_attribution(store, scope);
  auto e = base_entry(next_id(store), HistoryKind::Backup, to, operation, now_ms(), std::move(attribution));
  struct stat st {};
  e.is_dir = ::stat(to.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  e.moved_from = path_text(from);
  return append_entry(store, scope, std::move(e));
}

// Tries a rename into the store first. If the store lies on another file system, the item is
// copied, recorded and then removed, or deleted for good when it is over the limit.
base::Status move_to_trash(const Store& store, workspace_core::Scope scope, const workspace_access::ResolvedPath& item,
                           std::string_view operation) {
  auto folder = scope_folder(store, scope);
  if (!folder) return base::fail("Der Papierkorb ist nicht verfügbar.");
  const fs::path& path = item.path;
  // Everything below happens beneath the item's folder, opened so that a link swapped into the
  // path since it was resolved fails the move instead of taking something from outside.
  auto parent = workspace_access::open_confined_parent(item, workspace_access::MissingFolders::Refuse);
  if (!parent) return base::fail(parent.error());
  const int at = parent->folder.get();
  const std::string& name = parent->name;
  struct stat st {};
  // Links are not followed, so deleting a link moves the link itself and leaves its target alone.
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return base::fail(error_text(errno));
  const ItemKind kind = S_ISDIR(st.st_mode) ? ItemKind::Folder : ItemKind::File;
  std::string id = next_id(store);
  auto blob = blob_path(*folder, id);
  if (!blob) return base::fail("Ungültige Eintrags-Id.");
  TRY(base::create_private_dirs(blob->parent_path()));
  // Built where it is needed so that its time is that of the move or copy. It shares `id` with the
  // blob; the size is added by each path.
  auto entry = [&] {
    auto e = base_entry(id, HistoryKind::Trash, path, operation, now_ms(), current_attribution(store, scope));
    e.is_dir = kind == ItemKind::Folder;
    e.existed_before = true;
    e.blob = id;
    return e;
  };
  // Within one file system the rename moves even a large folder without copying, so kBackupLimit
  // does not apply here.
  if (::renameat(at, name.c_str(), AT_FDCWD, blob->c_str()) == 0) {
    auto e = entry();
    e.size = tree_size(*blob);
    // The item has already moved, so without a record it would be missing from its place and from
    // the trash. It is therefore renamed back, and if that fails too, the message says where it
    // lies.
    if (append_entry(store, scope, std::move(e))) return {};
    if (::renameat(AT_FDCWD, blob->c_str(), at, name.c_str()) == 0)
      return base::fail("Der Verlauf ließ sich nicht schreiben, deshalb wurde nichts gelöscht.");
    return base::fail(
        "Der Verlauf ließ sich nicht schreiben. Die Datei ist nicht mehr an ihrem Platz, sondern liegt "
        "unter " +
        path_text(*blob) + " und muss von dort zurückgeholt werden.");
  }
  // Must stay the first step after the failed rename, before another call can change errno.
  const int err = errno;
  // Only another file system calls for copying: any other refusal leaves the item where it is.
  if (err != EXDEV) return base::fail(fs_text(err));
  const std::uint64_t size = tree_size_at(at, name);
  if (size > kBackupLimit) {
    // Removal comes before the record here, so that the history does not report a deletion that
    // failed. The entry gets a fresh id and no blob, as there is no content to restore, and a
    // failed append can no longer bring the item back.
    if (auto removed = workspace_access::remove_all_at(at, name); !removed)
      return base::fail(workspace_core::fs_error(removed.error()));
    auto e =
        base_entry(next_id(store), HistoryKind::Trash, path, operation, now_ms(), current_attribution(store, scope));
    e.is_dir = kind == ItemKind::Folder;
    e.size = size;
    e.existed_before = true;
    e.note = deleted_for_good_note(size);
    (void)append_entry(store, scope, std::move(e));
    return {};
  }
  // The copy is recorded before the item goes, so a failed record leaves the item in place.
  auto blobs = open_parent(*blob);
  if (!blobs) return base::fail(fs_text(blobs.error()));
  auto copied = kind == ItemKind::Folder ? copy_tree_at(at, name, path, blobs->folder.get(), blobs->name)
                                         : copy_item_at(at, name, path, blobs->folder.get(), blobs->name);
  auto e = entry();
  e.size = size;
  // The append is only tried after a complete copy. If either fails, the blob is removed and the
  // original has not been touched.
  if (!copied || !append_entry(store, scope, std::move(e))) {
    (void)workspace_access::remove_all_at(AT_FDCWD, blob->native());
    if (!copied) return copied;
    return base::fail("Der Verlauf ließ sich nicht schreiben, deshalb wurde nichts gelöscht.");
  }
  if (auto removed = workspace_access::remove_all_at(at, name); !removed) {
    (void)remove_entry(store, *folder, id);
    (void)workspace_access::remove_all_at(AT_FDCWD, blob->native());
    return base::fail(workspace_core::fs_error(removed.error()));
  }
  return {};
}

// Copies one item that is not a folder, without following links: a link stays a link, a pipe is
// made anew and a regular file is streamed. Other types are logged and count as success, so a tree
// copy goes on with the remaining children.
base::Status copy_item_at(int folder, const std::string& name, const fs::path& shown, int to_folder,
                          const std::string& to_name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return base::fail(fs_text(errno));
  if (S_ISLNK(st.st_mode)) {
    // The target text is copied unchanged; a relative one is not adapted to the new folder.
    auto target = read_link_at(folder, name);
    if (!target) return base::fail(fs_text(target.error()));
    return place_made(to_folder, to_name,
                      [&](const char* temp) { return ::symlinkat(target->c_str(), to_folder, temp); });
  }
  if (S_ISFIFO(st.st_mode)) {
    return place_made(to_folder, to_name,
                      [&](const char* temp) { return ::mkfifoat(to_folder, temp, st.st_mode & 0777); });
  }
  if (!S_ISREG(st.st_mode)) {
    // A socket or device has no content to keep, and opening one could block or act on hardware.
    base::log_line("file-history: Übersprungen, weder Datei, Ordner noch Verknüpfung: " + path_text(shown));
    return {};
  }
  // The name may have changed since the stat. O_NOFOLLOW makes a link put there fail, and
  // O_NONBLOCK keeps a pipe from blocking the open.
  base::UniqueFd in(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return base::fail(fs_text(errno));
  struct stat opened {};
  if (::fstat(in.get(), &opened) != 0) return base::fail(fs_text(errno));
  base::AtomicFileOptions options;
  // Taken from the opened file, not from the earlier stat. Unlike a backup entry's mode, it keeps
  // the setuid, setgid and sticky bits.
  options.mode = opened.st_mode & 07777;
  options.temp_prefix = kStagingPrefix;
  auto out = base::AtomicFileStream::open(to_folder, options);
  if (!out) return base::fail(workspace_core::fs_error(out.error().error));
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    // A signal can interrupt the read before any data arrives; that is no error and the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(fs_text(errno));
    if (n == 0) break;
    if (auto put = out->write(std::string_view(buf, std::size_t(n))); !put)
      return base::fail(workspace_core::fs_error(put.error().error));
  }
  // The content gets its final name only here, after the last byte was written, so a half-written
  // file never stands under to_name.
  if (auto placed = out->commit(to_name); !placed) return base::fail(workspace_core::fs_error(placed.error().error));
  return {};
}

// Copies depth first and stops at the first failure. Children copied by then stay where they are,
// so a caller that wants all or nothing must clear the target itself, as move_to_trash does.
base::Status copy_tree_at(int folder, const std::string& name, const fs::path& shown, int to_folder,
                          const std::string& to_name) {
  // An existing folder is accepted and filled further. If the name belongs to a file or a link
  // instead, the open below refuses it through O_DIRECTORY and O_NOFOLLOW.
  if (::mkdirat(to_folder, to_name.c_str(), 0777) != 0 && errno != EEXIST) return base::fail(error_text(errno));
  base::UniqueFd to(::openat(to_folder, to_name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!to) return base::fail(error_text(errno));
  auto names = workspace_access::folder_names_at(folder, name);
  if (!names) return base::fail(names.error().text());
  // Children are reached through the folder's open descriptor, so renaming a folder above it
  // during the copy does not lead elsewhere. The path in `shown` serves only for messages.
  const int at = names->folder.get();
  for (const auto& child : names->names) {
    const fs::path source = shown / child;
    struct stat st {};
    if (::fstatat(at, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return base::fail(error_text(errno));
    if (S_ISDIR(st.st_mode)) {
      TRY(copy_tree_at(at, child, source, to.get(), child));
    } else if (S_ISLNK(st.st_mode)) {
      auto points_to = read_link_at(at, child);
      if (!points_to) {
        return base::fail("Die Verknüpfung " + path_text(source) +
                          " ließ sich nicht lesen: " + error_text(points_to.error()));
      }
      // Made directly under its final name, so a name already taken is an error here, whereas
      // copy_item_at would replace it.
      if (::symlinkat(points_to->c_str(), to.get(), child.c_str()) != 0) {
        return base::fail("Die Verknüpfung " + path_text(source) + " ließ sich nicht sichern, deshalb wurde nichts " +
                          "gelöscht: " + error_text(errno));
      }
    } else {
      TRY(copy_item_at(at, child, source, to.get(), child));
    }
  }
  return {};
}

// The source is removed only after the whole copy succeeded; a failed copy returns before anything
// is deleted. What was copied by then is not taken back here.
base::Status move_across_devices_at(int folder, const std::string& name, const fs::path& shown, int to_folder,
                                    const std::string& to_name, ItemKind kind) {
  if (kind == ItemKind::Folder) {
    TRY(copy_tree_at(folder, name, shown, to_folder, to_name));
  } else {
    TRY(copy_item_at(folder, name, shown, to_folder, to_name));
  }
  if (auto removed = workspace_access::remove_all_at(folder, name); !removed)
    return base::fail(workspace_core::fs_error(removed.error()));
  return {};
}

// Gives 0 when the path has no last name or its folder cannot be opened.
std::uint64_t tree_size(const fs::path& path) {
  auto parent = open_parent(path);
  return parent ? tree_size_at(parent->folder.get(), parent->name) : 0;
}

// Adds up the reported sizes of everything that is not a folder: files of 3 and 5 bytes beside a
// subfolder with one of 4 give 12. Links count with their own length and are not followed, so a
// link to a parent folder cannot cause endless recursion. What cannot be read counts as 0.
std::uint64_t tree_size_at(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return std::uint64_t(st.st_size);
  auto names = workspace_access::folder_names_at(folder, name);
  if (!names) return 0;
  std::uint64_t total = 0;
  for (const auto& child : names->names) total += tree_size_at(names->folder.get(), child);
  return total;
}

}  // namespace file_history
