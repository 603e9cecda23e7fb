/*
 * Puts a finished document in place in three stages: resolve and check the target, fill a
 * temporary file beside it, rename that over the target. check_document_target tests without a
 * lock, while lock_document_target hands the lock on with the path. DocumentFileWriter keeps the
 * opened folder from open to commit, and both the temporary and the final name are reached through
 * it. Calls run open, write as often as needed, then commit once. write_document_file does all
 * three for bytes already in memory.
 */
#include "documents/document_write.h"

#include <fcntl.h>
#include <unistd.h>

#include "fs_records/backup.h"
#include "workspace_access/atomic_write.h"

namespace documents {

namespace {

// A folder is refused before `overwrite` is looked at, so overwrite can't replace one. A stat that
// fails for whatever reason counts as free, which leaves real trouble such as a forbidden folder
// to the later open.
base::Status check_target_free(const workspace_access::ResolvedPath& resolved, bool overwrite) {
  struct stat st {};
  if (::stat(resolved.path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::fail(std::string(kDocumentTargetFolder));
    if (!overwrite) return base::fail(std::string(kDocumentTargetExists));
  }
  return {};
}

}  // namespace

// The answer can be out of date by the time of the write; without overwrite, the refusing rename
// in commit settles it.
base::Result<workspace_access::ResolvedPath> check_document_target(const workspace_access::ScopedRoots& roots,
                                                                   std::string_view path, bool overwrite) {
  ASSIGN_OR_RETURN(workspace_access::ResolvedPath resolved, workspace_access::resolve_for_write_in_root(roots, path));
  TRY(workspace_access::reject_symlink_leaf(std::filesystem::path(std::string(path))));
  TRY(check_target_free(resolved, overwrite));
  return resolved;
}

base::Result<LockedDocumentTarget> lock_document_target(const workspace_access::ScopedRoots& roots,
                                                        const workspace_access::FileWriteLocks& locks,
                                                        std::string_view path, bool overwrite) {
  ASSIGN_OR_RETURN(workspace_access::ResolvedPath resolved, workspace_access::resolve_for_write_in_root(roots, path));
  TRY(workspace_access::reject_symlink_leaf(std::filesystem::path(std::string(path))));
  // The lock is taken on the resolved path, so different spellings of one file meet at the same
  // lock. It has to come before check_target_free, or another call could create the file between
  // check and lock.
  workspace_access::internal::FileLock lock = locks.acquire(resolved.path);
  TRY(check_target_free(resolved, overwrite));
  return LockedDocumentTarget{std::move(resolved), std::move(lock)};
}

base::Result<DocumentFileWriter> DocumentFileWriter::open(const workspace_access::ResolvedPath& target,
                                                          std::string_view purpose, bool overwrite) {
  ASSIGN_OR_RETURN(workspace_access::ConfinedParent parent,
                   workspace_access::open_confined_parent(target, workspace_access::MissingFolders::Create));
  const std::string prefix = ".zorivu-tmp-" + std::string(purpose) + "-";
  base::AtomicFileOptions o;
  o.mode = std::nullopt;  // 0666 under the umask, as any new file
  o.keep_mode = base::KeepMode::Yes;
  // Refuse takes effect at the rename in commit, not here, so open succeeds even if the target
  // already exists.
  o.overwrite = overwrite ? base::Overwrite::Replace : base::Overwrite::Refuse;
  o.busy_retry = base::BusyRetry::Yes;
  o.temp_prefix = prefix;
  auto stream = base::AtomicFileStream::open(parent.folder.get(), o);
  if (!stream) return base::fail(workspace_core::fs_error(stream.error().error));
  // The stream was opened on this folder's descriptor, so the folder moves into the writer and
  // stays open until commit is done.
  return DocumentFileWriter(target, std::move(parent), *std::move(stream));
}

// Passes on the bare I/O error and drops the step it happened in; commit needs the step, a write
// doesn't.
std::expected<void, base::IoError> DocumentFileWriter::write(std::string_view bytes) {
  if (auto w = stream_.write(bytes); !w) return std::unexpected(w.error().error);
  return {};
}

base::Result<struct stat> DocumentFileWriter::commit(const workspace_access::ScopedRoots& roots,
                                                     const file_history::Store* history, std::string_view operation) {
  // The backup has to come before the rename, after which the old content can no longer be read
  // under that name.
  if (history) fs_records::capture_before_write(roots, *history, roots.scope(), parent_, target_.path, operation);
  if (auto done = stream_.commit(parent_.name); !done) {
    const base::AtomicFileError& e = done.error();
    // A file that appeared after the check makes the refusing rename fail with EEXIST; the caller
    // gets the same message the check would have given.
    if (e.step == base::AtomicFileStep::Rename && e.error.os_code == EEXIST)
      return base::fail(std::string(kDocumentTargetExists));
    if (e.step == base::AtomicFileStep::Permissions)
      return base::fail(std::string(workspace_access::texts::kPermissionsNotKept) + e.error.text());
    return base::fail(workspace_core::fs_error(e.error));
  }
  struct stat after {};
  // Asks through the open folder, not the full path. The rename is done by now, so an error from
  // here on means the new file is in place but its status could not be read.
  if (::fstatat(parent_.folder.get(), parent_.name.c_str(), &after, 0) != 0)
    return base::fail(base::IoError::last().text());
  return after;
}

base::Result<struct stat> write_document_file(const workspace_access::ScopedRoots& roots,
                                              const file_history::Store* history,
                                              const workspace_access::ResolvedPath& target, std::string_view bytes,
                                              bool overwrite, std::string_view operation) {
  ASSIGN_OR_RETURN(DocumentFileWriter writer, DocumentFileWriter::open(target, "write", overwrite));
  // Returning here drops the writer without a commit, so no rename happens and an existing target
  // keeps its content.
  if (auto w = writer.write(bytes); !w) return base::fail(workspace_core::fs_error(w.error()));
  return writer.commit(roots, history, operation);
}

}  // namespace documents
