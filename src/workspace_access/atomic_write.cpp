/*
 * Writes, copies and renames files by handing the temporary-and-rename work to base and turning
 * its failures into this module's texts. atomic_write, atomic_copy and atomic_copy_bounded split
 * the target into folder and last name and open that folder once; from there on, the descriptor
 * and the bare name carry the work. Both path-level writers end in atomic_write_at and the copies
 * end in copy_open_file. Renames of existing entries take a route of their own and report the raw
 * IoError, so callers can tell EEXIST from other failures.
 */
#include "workspace_access/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <cerrno>
#include <thread>

#include "base/atomic_file.h"
#include "base/component_path.h"
#include "base/random.h"
#include "workspace_access/confined_open.h"
#include "workspace_access/internal/state_file_writer.h"
#include "workspace_core/scope.h"

namespace workspace_access {

namespace fs = std::filesystem;

namespace {

// The closing dash separates the purpose from the random part that follows: "write" gives
// ".zorivu-tmp-write-".
std::string temp_prefix(std::string_view purpose) {
  std::string out = ".zorivu-tmp-";
  out += purpose;
  out += '-';
  return out;
}

base::Status permissions_error(int err) {
  return base::fail(std::string(texts::kPermissionsNotKept) + base::os_error_text(err));
}

}  // namespace

// Expects `name` to be a single entry of `dir`. The look for an old file's permission bits is
// dropped only for TargetSeen::Absent; Unknown asks base to keep them, and `new_file_mode` is
// passed along in either case.
base::Status atomic_write_at(int dir, const std::string& name, std::string_view bytes,
                             std::optional<mode_t> new_file_mode, TargetSeen seen) {
  const std::string prefix = temp_prefix("write");
  base::AtomicFileOptions o;
  o.mode = new_file_mode;
  o.keep_mode = seen == TargetSeen::Absent ? base::KeepMode::No : base::KeepMode::Yes;
  o.busy_retry = base::BusyRetry::Yes;
  o.temp_prefix = prefix;
  auto written = base::write_file_atomically(dir, name, bytes, o);
  if (written) return {};
  // A failure to carry the permission bits over gets its own text, because the general file-system
  // text would read as if the contents could not be written.
  if (written.error().step == base::AtomicFileStep::Permissions)
    return permissions_error(*written.error().error.os_code);
  return base::fail(workspace_core::fs_error(written.error().error));
}

namespace {

struct Target {
  fs::path folder;
  std::string name;
};

// Fails when the path has no parent or no last name. A bare "notes.txt" has an empty parent, which
// becomes "." because open() refuses an empty path with ENOENT.
base::Result<Target> split_target(const fs::path& target) {
  auto parent = base::parent_path(target);
  auto name = base::last_name(target);
  if (!parent || !name) return base::fail(std::string(texts::kInvalidTarget));
  return Target{parent->empty() ? fs::path(".") : *parent, *name};
}

}  // namespace

// Only makes up a name and creates nothing, so the caller has to create the file and clean it up.
// Two calls for one target give different names through the random UUID.
base::Result<fs::path> temp_sibling(const fs::path& target, std::string_view purpose) {
  auto parent = base::parent_path(target);
  if (!parent || target.empty()) return base::fail(std::string(texts::kInvalidTarget));
  return base::join_path(*parent, temp_prefix(purpose) + base::random_uuid_hex());
}

base::Status atomic_write(const fs::path& target, std::string_view bytes, std::optional<mode_t> new_file_mode) {
  ASSIGN_OR_RETURN(Target t, split_target(target));
  // O_PATH is enough to name entries relative to the folder and needs no read permission on it;
  // O_DIRECTORY makes the open fail if the path names anything but a folder.
  UniqueFd dir(::open(t.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return base::fail(workspace_core::fs_error(base::IoError::last()));
  return atomic_write_at(dir.get(), t.name, bytes, new_file_mode);
}

// MissingFolders::Refuse makes a missing parent an error instead of creating it. `parent` owns the
// folder descriptor and has to outlive the write, as it does here.
base::Status atomic_write_confined(const ResolvedPath& target, std::string_view bytes) {
  ASSIGN_OR_RETURN(ConfinedParent parent, open_confined_parent(target, MissingFolders::Refuse));
  return atomic_write_at(parent.folder.get(), parent.name, bytes);
}

// AT_FDCWD resolves relative paths against the working directory; absolute paths ignore it.
std::expected<void, base::IoError> rename_over(const fs::path& from, const fs::path& to, ExistingTarget existing) {
  return rename_over_at(AT_FDCWD, from.native(), AT_FDCWD, to.native(), existing);
}

// Moves an existing entry (the file tools' move); new content goes through base's writer.
std::expected<void, base::IoError> rename_over_at(int from_folder, const std::string& from_name, int to_folder,
                                                  const std::string& to_name, ExistingTarget existing) {
  const unsigned flags = existing == ExistingTarget::Refuse ? RENAME_NOREPLACE : 0;
  // Each attempt returns 0 or the errno read right after the call, before anything else can
  // overwrite it. The sleep is passed in as a function, so the waiting between attempts happens on
  // the calling thread.
  int err = base::rename_with_retry(
      [&] { return ::renameat2(from_folder, from_name.c_str(), to_folder, to_name.c_str(), flags) == 0 ? 0 : errno; },
      [](std::chrono::milliseconds w) { std::this_thread::sleep_for(w); });
  if (err != 0) return std::unexpected(base::IoError::from_errno(err));
  return {};
}

// A target that can't be examined, such as one that doesn't exist yet, counts as success and
// leaves the temporary's mode alone. The mask drops the file type and keeps the permission, set-id
// and sticky bits: 0100644 becomes 0644. Has to run before the rename, while `temp` still has its
// own name.
base::Status preserve_permissions(const fs::path& target, const fs::path& temp) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return {};
  if (::chmod(temp.c_str(), st.st_mode & 07777) != 0) return permissions_error(errno);
  return {};
}

namespace {

// The copy's body from an open source: its bytes into a fresh temporary in `folder`, its
// permission bits, then the rename to `name`. Nothing is left behind when it fails or the source
// holds more than `limit`.
base::Result<CopyOutcome> copy_open_file(int in, mode_t mode, int folder, const std::string& name,
                                         ExistingTarget existing, std::uint64_t limit) {
  const std::string prefix = temp_prefix("copy");
  base::AtomicFileOptions o;
  o.mode = mode & 07777;
  o.overwrite = existing == ExistingTarget::Refuse ? base::Overwrite::Refuse : base::Overwrite::Replace;
  o.busy_retry = base::BusyRetry::Yes;
  o.temp_prefix = prefix;
  auto out = base::AtomicFileStream::open(folder, o);
  if (!out) return base::fail(workspace_core::fs_error(out.error().error));
  char buf[1 << 16];
  std::uint64_t copied = 0;
  while (true) {
    ssize_t n = ::read(in, buf, sizeof buf);
    // A signal that interrupts the read before any byte arrived is no failure; the same read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(workspace_core::fs_error(base::IoError::last()));
    if (n == 0) break;
    copied += std::uint64_t(n);
    // Tested before the chunk is written, so the temporary never holds more than `limit` bytes.
    // With a limit of 100000 and full 65536-byte reads, the first chunk is written and the second
    // brings the count to 131072 and ends the copy; exactly 100000 bytes would still pass.
    if (copied > limit) return CopyOutcome::OverLimit;  // the dropped stream takes its temporary along
    if (auto w = out->write(std::string_view(buf, std::size_t(n))); !w)
      return base::fail(workspace_core::fs_error(w.error().error));
  }
  if (auto r = out->commit(name); !r) {
    // Only EEXIST from the rename step means that the target was there. The same code from an
    // earlier step, such as creating the temporary, keeps its general text.
    if (existing == ExistingTarget::Refuse && r.error().step == base::AtomicFileStep::Rename &&
        r.error().error.os_code == EEXIST)
      return base::fail(std::string(kTargetExists));
    return base::fail(workspace_core::fs_error(r.error().error));
  }
  return CopyOutcome::Copied;
}

}  // namespace

base::Status atomic_copy(const fs::path& source, const fs::path& target, ExistingTarget existing) {
  ASSIGN_OR_RETURN(Target t, split_target(target));
  // O_NOFOLLOW fails if the last component is a link, and O_NONBLOCK keeps the open from waiting
  // on a FIFO without a writer. The file type is checked afterwards in atomic_copy_at, on the
  // descriptor. With Replace, links are followed.
  const int guard = existing == ExistingTarget::Refuse ? O_NOFOLLOW | O_NONBLOCK : 0;
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | guard));
  if (!in) return base::fail(workspace_core::fs_error(base::IoError::last()));
  UniqueFd dir(::open(t.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return base::fail(workspace_core::fs_error(base::IoError::last()));
  return atomic_copy_at(in.get(), dir.get(), t.name, existing);
}

base::Status atomic_copy_at(int in, int folder, const std::string& name, ExistingTarget existing) {
  struct stat st {};
  // Asks the descriptor rather than a path, so the type and the mode belong to the very file that
  // is read.
  if (::fstat(in, &st) != 0) return base::fail(workspace_core::fs_error(base::IoError::last()));
  if (existing == ExistingTarget::Refuse && !S_ISREG(st.st_mode))
    return base::fail(workspace_core::fs_error(base::IoError::from_errno(EINVAL)));
  // No count can exceed UINT64_MAX, so OverLimit can't come back here and the outcome needs no
  // look.
  TRY(copy_open_file(in, st.st_mode, folder, name, existing, UINT64_MAX));
  return {};
}

// Unlike atomic_copy_at, takes the mode from the caller and doesn't check the source's file type.
// `source` stays open and remains the caller's to close.
base::Result<CopyOutcome> atomic_copy_bounded(int source, mode_t mode, const fs::path& target,
                                              std::uint64_t max_bytes) {
  ASSIGN_OR_RETURN(Target t, split_target(target));
  UniqueFd dir(::open(t.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return base::fail(workspace_core::fs_error(base::IoError::last()));
  return copy_open_file(source, mode, dir.get(), t.name, ExistingTarget::Replace, max_bytes);
}

}  // namespace workspace_access
