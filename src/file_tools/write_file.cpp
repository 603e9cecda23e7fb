#include "file_tools/write_file.h"

#include <sys/stat.h>

#include "base/io_error.h"
#include "documents/document_guard.h"
#include "file_tools/file_info.h"
#include "file_tools/internal/edit_engine.h"
#include "workspace_access/file_write_locks.h"
#include "workspace_access/atomic_write.h"
#include "workspace_access/confined_open.h"
#include "workspace_access/path_resolution.h"

namespace file_tools {

base::Result<std::string> write_file_inner(const workspace_access::ScopedRoots& roots,
                                           const workspace_access::FileWriteLocks& locks,
                                           const file_history::Store& history, std::string_view path,
                                           std::string_view content,
                                           const std::optional<file_history::LedgerScope>& ledger) {
  ASSIGN_OR_RETURN(workspace_access::ResolvedWithFolder target,
                   workspace_access::resolve_for_write_with_folder(roots, path));
  const workspace_access::ResolvedPath& resolved = target.resolved;
  // The resolver's own look at the name already saw where no link is there.
  if (!resolved.leaf_not_link) TRY(workspace_access::reject_symlink_leaf(std::filesystem::path(path)));
  const workspace_access::internal::FileLock lock = locks.acquire(resolved.path);
  // One confined open of the folder (the resolver's own, where it made one) serves the checks,
  // the backup and the write, so all of them see the same folder even if a link is swapped into
  // the path meanwhile.
  ASSIGN_OR_RETURN(workspace_access::ConfinedParent parent,
                   workspace_access::open_confined_parent(target, workspace_access::MissingFolders::Create));
  auto refuse = [&](std::string error) -> base::Result<std::string> {
    workspace_access::remove_made_folders(parent);
    return base::fail(std::move(error));
  };
  struct stat st {};
  const bool exists = ::fstatat(parent.folder.get(), parent.name.c_str(), &st, 0) == 0;
  if (exists && S_ISDIR(st.st_mode)) return refuse(std::string(kFolderNotFile));
  // A pipe or device is no file to replace, and its backup or sample could wait for ever.
  if (exists && !S_ISREG(st.st_mode)) return refuse(std::string(kNotRegularFile));
  if (auto allowed = documents::reject_document_overwrite(resolved.path, "writeFile", exists); !allowed)
    return refuse(allowed.error());
  if (exists && ledger) {
    auto checked = ledger->check(resolved.path, file_history::FileMeta::from_stat(st), file_history::AcceptSeen::No);
    if (!checked) return refuse(checked.error());
  }

  // The shape is judged from the head alone: a head without a line feed keeps the default
  // ending, as a file of any size must not be read whole to learn it.
  std::string bytes;
  if (std::optional<std::string> sample = exists ? read_head_at(parent, kShapeSampleBytes) : std::nullopt) {
    const TextShape shape = TextShape::of(*sample);
    bytes = shape.render(normalize_to_lf(strip_bom(content)));
  } else {
    bytes = std::string(content);
  }

  // The look above, under the lock, serves the backup and the write as well.
  fs_records::capture_before_write(roots, history, roots.scope(), parent, resolved.path, "writeFile",
                                   exists ? file_history::SeenTarget(st) : std::nullopt);
  if (auto written = workspace_access::atomic_write_at(
          parent.folder.get(), parent.name, bytes, std::nullopt,
          exists ? workspace_access::TargetSeen::Unknown : workspace_access::TargetSeen::Absent);
      !written)
    return refuse(written.error());
  struct stat after {};
  if (::fstatat(parent.folder.get(), parent.name.c_str(), &after, 0) != 0)
    return base::fail(base::IoError::last().text());
  if (ledger) ledger->record_write(resolved.path, file_history::FileMeta::from_stat(after), bytes);
  fs_records::ZorivuFileInfo info = fs_records::file_info_of(resolved.path, after);
  info.is_dir = false;
  return fs_records::file_info_json(info);
}

}  // namespace file_tools
