#pragma once
// Replacing passages of an existing text file: one edit, or a batch applied all or nothing. The
// passage is found by the edit engine (exact first, then tolerant passes), the write is gated by
// the session's read ledger, the file keeps its line endings and byte-order mark, is backed up and
// replaced in one rename. Errors are addressed to the model and say how to fix the next call.
//
// Thread-safety: runs on a blocking worker; the program's own writes and edits of one file
// follow each other (workspace_access/file_write_locks.h), while other programs may still change it between
// the read and the rename.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "file_history/file_history.h"
#include "file_history/read_ledger.h"
#include "workspace_access/file_write_locks.h"
#include "workspace_access/access_state.h"

namespace file_tools {

struct ZorivuEdit {
  std::string old_str;
  std::string new_str;
  bool replace_all = false;
};

// The edits from the `edits` argument's JSON text: objects {oldStr, newStr, replaceAll?} or arrays
// of two or three values; a key given twice fails. Errors are the bare decoding texts.
[[nodiscard]] base::Result<std::vector<ZorivuEdit>> decode_edits(std::string_view json_text);

// "ZORV_FS_ERROR:{kind}:{message}".
[[nodiscard]] std::string edit_error(std::string_view kind, std::string_view message);
[[nodiscard]] std::string batch_failed_error(std::size_t index, std::size_t count, std::string_view detail);

// The ZorivuEditResult record as JSON text.
[[nodiscard]] base::Result<std::string> edit_file_inner(const workspace_access::ScopedRoots& roots,
                                                        const workspace_access::FileWriteLocks& locks,
                                                        const file_history::Store& history, std::string_view path,
                                                        std::string_view old_str, std::string_view new_str,
                                                        const std::optional<file_history::LedgerScope>& ledger);
[[nodiscard]] base::Result<std::string> edit_file_batch_inner(const workspace_access::ScopedRoots& roots,
                                                              const workspace_access::FileWriteLocks& locks,
                                                              const file_history::Store& history, std::string_view path,
                                                              const std::vector<ZorivuEdit>& edits,
                                                              const std::optional<file_history::LedgerScope>& ledger);

// Numbered lines around the first line where `before` and `after` differ.
[[nodiscard]] std::string edit_snippet(std::string_view before, std::string_view after);

}  // namespace file_tools
