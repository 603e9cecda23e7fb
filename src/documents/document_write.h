#pragma once
// Whole files put into a granted folder by the document commands and the workspace saves: the
// target checks they share, and the writer that puts new bytes in place. The target's folder is
// opened once, beneath the folder that admitted it (missing folders made); the temporary
// ".zorivu-tmp-{purpose}-…" is created there exclusively and never through a link, and one rename
// puts it in place. Without overwrite that rename never replaces a file that appeared after the
// checks: it fails with the existing-file message instead.
//
// Thread-safety: a writer has one owner; everything here touches the disk, so run it on a
// blocking worker.

#include <sys/stat.h>

#include <expected>
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "base/io_error.h"
#include "base/result.h"
#include "file_history/file_history.h"
#include "workspace_access/access_state.h"
#include "workspace_access/confined_open.h"
#include "workspace_access/file_write_locks.h"
#include "workspace_access/path_resolution.h"

namespace documents {

inline constexpr std::string_view kDocumentTargetExists =
    "Es gibt dort schon eine Datei. Wähle einen anderen Namen oder setze overwrite: true.";
inline constexpr std::string_view kDocumentTargetFolder = "Pfad ist ein Ordner, keine Datei.";

// `path` resolved for writing; refused when the path as written is a link, when the target is a
// folder, and when something is there and `overwrite` is not set.
[[nodiscard]] base::Result<workspace_access::ResolvedPath> check_document_target(
    const workspace_access::ScopedRoots& roots, std::string_view path, bool overwrite);
// The same checks made while holding this program's write lock on the resolved target, which the
// caller keeps until its write is in place: no other call of this program writes the file between
// the checks, the backup and the rename.
struct LockedDocumentTarget {
  workspace_access::ResolvedPath resolved;
  workspace_access::internal::FileLock lock;
};
[[nodiscard]] base::Result<LockedDocumentTarget> lock_document_target(const workspace_access::ScopedRoots& roots,
                                                                      const workspace_access::FileWriteLocks& locks,
                                                                      std::string_view path, bool overwrite);

class DocumentFileWriter {
 public:
  // Makes the target's missing folders and its temporary; failures are fs_error texts.
  [[nodiscard]] static base::Result<DocumentFileWriter> open(const workspace_access::ResolvedPath& target,
                                                             std::string_view purpose, bool overwrite);
  [[nodiscard]] std::expected<void, base::IoError> write(std::string_view bytes);
  // Backs the target up (unless in a scratch folder; `history` may be null), then renames the
  // temporary into place, keeping an existing target's permission bits; the new file's status.
  // The temporary is gone afterwards, whatever the outcome.
  [[nodiscard]] base::Result<struct stat> commit(const workspace_access::ScopedRoots& roots,
                                                 const file_history::Store* history, std::string_view operation);

 private:
  DocumentFileWriter(workspace_access::ResolvedPath target, workspace_access::ConfinedParent parent,
                     base::AtomicFileStream stream)
      : target_(std::move(target)), parent_(std::move(parent)), stream_(std::move(stream)) {}
  workspace_access::ResolvedPath target_;
  workspace_access::ConfinedParent parent_;
  base::AtomicFileStream stream_;
};

// All of `bytes` through a writer with the purpose "write".
[[nodiscard]] base::Result<struct stat> write_document_file(const workspace_access::ScopedRoots& roots,
                                                            const file_history::Store* history,
                                                            const workspace_access::ResolvedPath& target,
                                                            std::string_view bytes, bool overwrite,
                                                            std::string_view operation);

}  // namespace documents
