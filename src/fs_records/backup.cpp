/*
 * Wraps the file-history store's capture calls in two shared steps: a path in a scratch folder
 * returns before the store is asked, and any other capture has its result passed through logged().
 * The overloads differ in how the file is named: by a resolved path, by an opened parent folder
 * plus a name, or by those plus what the caller already saw. An empty result can therefore mean
 * scratch, a logged failure or a capture that gave no id.
 */
#include "fs_records/backup.h"

#include "base/log.h"
#include "file_history/captures.h"

namespace fs_records {
namespace {

// Folds an error into an empty optional, so the log line is the sole trace of a failure; a success
// that holds no id passes through unlogged.
std::optional<std::string> logged(base::Result<std::optional<std::string>> id) {
  if (!id) {
    base::log_line("file-history: Sicherung fehlgeschlagen: " + id.error());
    return std::nullopt;
  }
  return *id;
}

}  // namespace

std::optional<std::string> capture_before_write(const workspace_access::ScopedRoots& roots,
                                                const file_history::Store& history, workspace_core::Scope scope,
                                                const workspace_access::ResolvedPath& target,
                                                std::string_view operation) {
  if (roots.is_in_scratch(target.path)) return std::nullopt;
  return logged(file_history::capture_before_write_inner(history, scope, target, operation));
}

std::optional<std::string> capture_before_write(const workspace_access::ScopedRoots& roots,
                                                const file_history::Store& history, workspace_core::Scope scope,
                                                const workspace_access::ConfinedParent& parent,
                                                const std::filesystem::path& path, std::string_view operation) {
  // The scratch test looks at `path` alone, not at `parent`, so both must name the same file.
  if (roots.is_in_scratch(path)) return std::nullopt;
  return logged(
      file_history::capture_before_write_at(history, scope, parent.folder.get(), parent.name, path, operation));
}

std::optional<std::string> capture_before_write(const workspace_access::ScopedRoots& roots,
                                                const file_history::Store& history, workspace_core::Scope scope,
                                                const workspace_access::ConfinedParent& parent,
                                                const std::filesystem::path& path, std::string_view operation,
                                                const file_history::SeenTarget& seen) {
  if (roots.is_in_scratch(path)) return std::nullopt;
  return logged(
      file_history::capture_before_write_seen(history, scope, parent.folder.get(), parent.name, path, operation, seen));
}

}  // namespace fs_records
