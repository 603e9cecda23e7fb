#pragma once
// Creating a text file or replacing its whole content: gated by the session's read ledger for an
// existing file, written in that file's own line endings and byte-order mark, backed up first
// and replaced in one rename beneath the folder that admitted it.
//
// Thread-safety: runs on a blocking worker; the program's own writes and edits of one file
// follow each other (workspace_access/file_write_locks.h), while other programs may still change it between
// the gate and the rename.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "file_history/file_history.h"
#include "file_history/read_ledger.h"
#include "workspace_access/file_write_locks.h"
#include "workspace_access/access_state.h"

namespace file_tools {

inline constexpr std::size_t kShapeSampleBytes = 65'536;

// The ZorivuFileInfo record of the written file as JSON text.
[[nodiscard]] base::Result<std::string> write_file_inner(const workspace_access::ScopedRoots& roots,
                                                         const workspace_access::FileWriteLocks& locks,
                                                         const file_history::Store& history, std::string_view path,
                                                         std::string_view content,
                                                         const std::optional<file_history::LedgerScope>& ledger);

}  // namespace file_tools
