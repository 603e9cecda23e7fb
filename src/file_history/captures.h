#pragma once
// The captures every change of the assistant leaves in the history: a backup before a write, the
// record of a move, and the move of a deleted item into the trash. Each entry carries the
// attribution of the write lease in force (leases.h). Callers pass paths already resolved and
// confined by workspace access, and skip scratch folders.
//
// Thread-safety: captures run on their callers' threads, several at once; each append is one
// locked read-modify-write of the index. Call them without the index lock.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "file_history/file_history.h"
#include "workspace_access/path_resolution.h"
#include "workspace_core/scope.h"

namespace file_history {

enum class ItemKind { File, Folder };

// Temporaries of copies and restores start with this, beside their target.
inline constexpr std::string_view kStagingPrefix = ".zorv-restore-";

// Before a write: the new entry's id; nullopt when the path is a folder (nothing recorded). The
// item's folder is opened beneath the folder that admitted it; a link swapped in on the way
// fails the capture.
[[nodiscard]] base::Result<std::optional<std::string>> capture_before_write_inner(
    const Store& store, workspace_core::Scope scope, const workspace_access::ResolvedPath& item,
    std::string_view operation);
// The same for `name` in the folder descriptor `parent`, already opened confined; `path` is the
// item's path for the entry. A last link is followed for the content.
[[nodiscard]] base::Result<std::optional<std::string>> capture_before_write_at(const Store& store,
                                                                               workspace_core::Scope scope, int parent,
                                                                               const std::string& name,
                                                                               const std::filesystem::path& path,
                                                                               std::string_view operation);
// What the caller's own look at the name (a stat following a last link, under the file's write
// lock) found: its stat, or nothing there.
using SeenTarget = std::optional<struct stat>;
// The same, taking the caller's look instead of one of its own.
[[nodiscard]] base::Result<std::optional<std::string>> capture_before_write_seen(
    const Store& store, workspace_core::Scope scope, int parent, const std::string& name,
    const std::filesystem::path& path, std::string_view operation, const SeenTarget& seen);
// After the caller moved `from` to `to`: the id, or nullopt when nothing could be stored.
std::optional<std::string> capture_move(const Store& store, workspace_core::Scope scope,
                                        const std::filesystem::path& from, const std::filesystem::path& to,
                                        std::string_view operation);
// Instead of deleting: on success the item is gone from its path and kept in the trash (or, over
// the backup limit on another file system, deleted for good with a note). The item is reached
// through its folder opened beneath the folder that admitted it, never through a link.
[[nodiscard]] base::Status move_to_trash(const Store& store, workspace_core::Scope scope,
                                         const workspace_access::ResolvedPath& item, std::string_view operation);

// Copies `name` in `folder` to `to_name` in `to_folder`, then removes the source. Links stay
// links.
[[nodiscard]] base::Status move_across_devices_at(int folder, const std::string& name,
                                                  const std::filesystem::path& shown, int to_folder,
                                                  const std::string& to_name, ItemKind kind);
// Copies the folder tree `name` in `folder` to `to_name` in `to_folder`: folders, files and links
// (as links); pipes are made anew, sockets and devices skipped with a "file-history: " line.
// Walked one name at a time without following links; nothing of it is ever opened but regular
// files. `shown` names it in messages.
[[nodiscard]] base::Status copy_tree_at(int folder, const std::string& name, const std::filesystem::path& shown,
                                        int to_folder, const std::string& to_name);
// Bytes of everything under `path`, links counted as themselves; 0 when unreadable.
std::uint64_t tree_size(const std::filesystem::path& path);
std::uint64_t tree_size_at(int folder, const std::string& name);
// The last component as text, or the whole path when it has none.
std::string leaf_name(const std::filesystem::path& path);
// The path as text (invalid UTF-8 replaced).
std::string path_text(const std::filesystem::path& path);
[[nodiscard]] base::Result<std::string> require_entry(std::optional<std::string> id);
// Copies one item that is not a folder: a link as a link, a pipe as a new pipe, a regular file
// with its content and permission bits, each made under a temporary name and renamed over
// `to_name`. Errors are fs_error texts.
[[nodiscard]] base::Status copy_item_at(int folder, const std::string& name, const std::filesystem::path& shown,
                                        int to_folder, const std::string& to_name);

}  // namespace file_history
