#pragma once
// Files others may read are never seen half-written: new content goes to a temporary sibling
// ".zorivu-tmp-{purpose}-{32 hex}" (created exclusively, never through a link) that then replaces
// the target in one rename, retried while the target is busy. Each write works from one
// descriptor of the target's folder, so the temporary and the rename land in the same folder
// even if a link is swapped into the path meanwhile. No flush to stable storage is made.
// write_atomically is the best-effort writer of small state files.
//
// Thread-safety: stateless; rename_over may sleep up to 350 ms, so call these from a blocking
// worker, never from the main thread.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/io_error.h"
#include "base/result.h"
#include "workspace_access/path_resolution.h"

namespace zorivu {

// The temporary's path in the target's folder; "Ungültiger Zielpfad." without a folder.
[[nodiscard]] base::Result<std::filesystem::path> temp_sibling(const std::filesystem::path& target,
                                                               std::string_view purpose);

// The target's folder must exist. Errors are fs_error texts; on failure the target is untouched
// and no temporary is left.
[[nodiscard]] base::Status atomic_write(const std::filesystem::path& target, std::string_view bytes);
// The same, with the folder opened beneath the admitting root (confined_open.h).
[[nodiscard]] base::Status atomic_write_confined(const ResolvedPath& target, std::string_view bytes);

[[nodiscard]] std::expected<void, base::IoError> rename_over(const std::filesystem::path& from,
                                                             const std::filesystem::path& to);
[[nodiscard]] base::Status preserve_permissions(const std::filesystem::path& target,
                                                const std::filesystem::path& temp);
// Contents and the source's permission bits.
[[nodiscard]] base::Status atomic_copy(const std::filesystem::path& source, const std::filesystem::path& target);

// Creates the folder chain, writes ".{name}-{pid}.tmp" and renames it over `path`; silent.
void write_atomically(const std::filesystem::path& path, std::string_view bytes);

namespace internal {
// "" or errno of one rename attempt.
using RenameAttempt = std::function<int()>;
using Wait = std::function<void(std::chrono::milliseconds)>;
// Up to four attempts, waiting 50, 100 and 200 ms after EBUSY or ETXTBSY; the last errno or 0.
int rename_with_retry(const RenameAttempt& attempt, const Wait& wait);
// The random identifier of a temporary: a version 4 UUID as 32 lower-case hex digits.
std::string random_uuid_hex();
}  // namespace internal

}  // namespace zorivu
