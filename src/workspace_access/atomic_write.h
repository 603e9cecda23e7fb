#pragma once
// Files others may read are never seen half-written: new content goes to a temporary sibling
// ".zorivu-tmp-{purpose}-{32 hex}" (created exclusively, never through a link) that then replaces
// the target in one rename, retried while the target is busy. Each write works from one
// descriptor of the target's folder, so the temporary and the rename land in the same folder
// even if a link is swapped into the path meanwhile. No flush to stable storage is made.
// The workspace's own state files go through internal/state_file_writer.h; the program's own
// files through base/atomic_file.h.
//
// Thread-safety: stateless; rename_over may sleep up to 350 ms, so call these from a blocking
// worker, never from the main thread.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "base/io_error.h"
#include "base/result.h"
#include "workspace_access/path_resolution.h"

namespace workspace_access {

// The temporary's path in the target's folder; "Ungültiger Zielpfad." without a folder.
[[nodiscard]] base::Result<std::filesystem::path> temp_sibling(const std::filesystem::path& target,
                                                               std::string_view purpose);

// The target's folder must exist. Errors are fs_error texts; on failure the target is untouched
// and no temporary is left. A replaced file keeps its permission bits; a new one gets
// `new_file_mode` exactly, or 0666 under the umask when none is given.
[[nodiscard]] base::Status atomic_write(const std::filesystem::path& target, std::string_view bytes,
                                        std::optional<mode_t> new_file_mode = std::nullopt);
// The same, with the folder opened beneath the admitting root (confined_open.h).
[[nodiscard]] base::Status atomic_write_confined(const ResolvedPath& target, std::string_view bytes);
// Absent: the caller's own look at the name, under the file's write lock, found nothing there, so
// there are no permission bits to keep and none are looked for again.
enum class TargetSeen { Unknown, Absent };
// The same for `name` in the folder descriptor `dir`, which the caller opened (confined).
[[nodiscard]] base::Status atomic_write_at(int dir, const std::string& name, std::string_view bytes,
                                           std::optional<mode_t> new_file_mode = std::nullopt,
                                           TargetSeen seen = TargetSeen::Unknown);

// Replace renames over an existing target; Refuse keeps it (renameat2 RENAME_NOREPLACE) and fails
// with EEXIST, so a target made between a check and the rename is never lost.
enum class ExistingTarget { Replace, Refuse };

inline constexpr std::string_view kTargetExists = "Das Ziel existiert bereits.";

[[nodiscard]] std::expected<void, base::IoError> rename_over(const std::filesystem::path& from,
                                                             const std::filesystem::path& to,
                                                             ExistingTarget existing = ExistingTarget::Replace);
// The same between names in two folder descriptors (O_PATH will do).
[[nodiscard]] std::expected<void, base::IoError> rename_over_at(int from_folder, const std::string& from_name,
                                                                int to_folder, const std::string& to_name,
                                                                ExistingTarget existing);
[[nodiscard]] base::Status preserve_permissions(const std::filesystem::path& target, const std::filesystem::path& temp);
// Contents and the source's permission bits. With Refuse the source must be a regular file and
// is never opened through a link or blocked on, and an existing target fails with kTargetExists.
[[nodiscard]] base::Status atomic_copy(const std::filesystem::path& source, const std::filesystem::path& target,
                                       ExistingTarget existing = ExistingTarget::Replace);
// The same from an open source to `name` in the folder descriptor `folder`, whose temporary and
// rename stay in that folder.
[[nodiscard]] base::Status atomic_copy_at(int source, int folder, const std::string& name, ExistingTarget existing);

enum class CopyOutcome { Copied, OverLimit };
// Copies what the open file `source` holds, read from its current offset, with the permission
// bits of `mode`, as atomic_copy does; OverLimit, with nothing left at `target`, as soon as more
// than `max_bytes` came, so a file that grows or tells no size cannot fill the disk.
[[nodiscard]] base::Result<CopyOutcome> atomic_copy_bounded(int source, mode_t mode,
                                                            const std::filesystem::path& target,
                                                            std::uint64_t max_bytes);

namespace internal {
// The busy-target retry of every rename here (base/atomic_file.h).
using base::rename_with_retry;
using RenameAttempt = base::RenameAttempt;
using Wait = base::RenameWait;
}  // namespace internal

}  // namespace workspace_access
