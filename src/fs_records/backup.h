#pragma once
// The file-history backup every workspace write takes before it changes a file. A failed backup
// is logged and ignored: it never blocks a change.
//
// Thread-safety: stateless; the store guards its own data. Copies files, so call it from a
// blocking worker.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "file_history/captures.h"
#include "file_history/file_history.h"
#include "workspace_access/access_state.h"
#include "workspace_access/confined_open.h"
#include "workspace_access/path_resolution.h"

namespace fs_records {

// Backs the file up before a write, except in scratch folders; the entry's id.
std::optional<std::string> capture_before_write(const workspace_access::ScopedRoots& roots,
                                                const file_history::Store& history, workspace_core::Scope scope,
                                                const workspace_access::ResolvedPath& target,
                                                std::string_view operation);
// The same for `path`, whose folder the caller opened confined as `parent`.
std::optional<std::string> capture_before_write(const workspace_access::ScopedRoots& roots,
                                                const file_history::Store& history, workspace_core::Scope scope,
                                                const workspace_access::ConfinedParent& parent,
                                                const std::filesystem::path& path, std::string_view operation);
// The same, taking the caller's own look at the name under its write lock instead of another.
std::optional<std::string> capture_before_write(const workspace_access::ScopedRoots& roots,
                                                const file_history::Store& history, workspace_core::Scope scope,
                                                const workspace_access::ConfinedParent& parent,
                                                const std::filesystem::path& path, std::string_view operation,
                                                const file_history::SeenTarget& seen);

}  // namespace fs_records
