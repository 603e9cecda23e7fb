/*
 * Puts new file content in place by writing a randomly named temporary and renaming it over the
 * target, either in one call or through a stream that takes the bytes in pieces. Both routes share
 * the same helpers and the same order: create, set permission bits, flush if asked, close, rename,
 * then flush the folder if asked. Everything works relative to a folder descriptor, and the path
 * overload merely opens the parent and passes it on. A failure before the rename removes the
 * temporary; in the stream, an empty temporary name means there is nothing left to remove.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include "base/random.h"
#include "base/unique_fd.h"

namespace base {
namespace {

using namespace std::chrono_literals;

std::unexpected<AtomicFileError> failed(AtomicFileStep step, int err) {
  return std::unexpected(AtomicFileError{step, IoError::from_errno(err)});
}

struct RenameRules {
  Overwrite overwrite;
  BusyRetry busy_retry;
};

int rename_once(int from_dir, const std::string& from, int to_dir, std::string_view to, Overwrite overwrite) {
  // The view need not end in a null byte, which the system call requires, hence the copy.
  const std::string target(to);
  // With RENAME_NOREPLACE the kernel checks and renames in one step, so a target created at the
  // last moment still yields EEXIST; a separate existence check would leave a gap.
  const unsigned flags = overwrite == Overwrite::Refuse ? RENAME_NOREPLACE : 0;
  return ::renameat2(from_dir, from.c_str(), to_dir, target.c_str(), flags) == 0 ? 0 : errno;
}

int rename_into_place(int from_dir, const std::string& from, int to_dir, std::string_view to, RenameRules r) {
  if (r.busy_retry == BusyRetry::No) return rename_once(from_dir, from, to_dir, to, r.overwrite);
  return rename_with_retry([&] { return rename_once(from_dir, from, to_dir, to, r.overwrite); },
                           [](std::chrono::milliseconds w) { std::this_thread::sleep_for(w); });
}

std::string new_temp_name(const AtomicFileOptions& o) {
  return std::string(o.temp_prefix) + random_uuid_hex() + std::string(o.temp_suffix);
}

// The temporary, created exclusively and never through a link; private until it is committed.
int create_temp(int dir, const std::string& temp, const AtomicFileOptions& o, int access) {
  // With a mode requested, the file stays 0600 until fchmod sets the final bits. Without one the
  // umask decides, so 0666 under umask 022 gives 0644.
  const mode_t create_mode = o.mode ? 0600 : 0666;
  return ::openat(dir, temp.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode);
}

// The bits the committed file gets: the caller's, or an existing target's when it keeps them.
std::optional<mode_t> final_mode(int dir, std::string_view name, std::optional<mode_t> mode, KeepMode keep) {
  // The mask strips the file type: an st_mode of 0100644 yields 0644. If the target can't be
  // examined, for instance because it doesn't exist yet, the caller's mode applies.
  if (keep == KeepMode::Yes) {
    const std::string target(name);
    struct stat st {};
    if (::fstatat(dir, target.c_str(), &st, 0) == 0) return st.st_mode & 07777;
  }
  return mode;
}

// An O_PATH descriptor cannot be synced: the folder is opened once more for it.
int sync_folder(int dir) {
  UniqueFd folder(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder || ::fsync(folder.get()) != 0) return errno;
  return 0;
}

}  // namespace

int rename_with_retry(const RenameAttempt& attempt, const RenameWait& wait) {
  int err = attempt();
  // Success or any error other than the two busy ones ends the loop at once. A target that stays
  // busy costs 350 ms of waiting and four attempts.
  for (auto w : {50ms, 100ms, 200ms}) {
    if (err != EBUSY && err != ETXTBSY) break;
    wait(w);
    err = attempt();
  }
  return err;
}

std::expected<void, AtomicFileError> write_file_atomically(int dir, std::string_view name, std::string_view bytes,
                                                           const AtomicFileOptions& o) {
  const std::string temp = new_temp_name(o);
  UniqueFd fd(create_temp(dir, temp, o, O_WRONLY));
  if (!fd) return failed(AtomicFileStep::Create, errno);
  // The error number arrives by value, so the close and unlink here can't overwrite the errno
  // being reported.
  auto fail = [&](AtomicFileStep step, int err) {
    fd.reset();
    ::unlinkat(dir, temp.c_str(), 0);
    return failed(step, err);
  };
  const std::optional<mode_t> mode = final_mode(dir, name, o.mode, o.keep_mode);
  // Done on the descriptor before the rename, so the target name never shows the temporary's
  // provisional bits.
  if (mode && ::fchmod(fd.get(), *mode) != 0) return fail(AtomicFileStep::Permissions, errno);
  if (int err = write_all(fd.get(), bytes); err != 0) return fail(AtomicFileStep::Write, err);
  // Flushed before the rename; otherwise a crash could leave the new name pointing at content that
  // never reached the disk.
  if (o.durability == Durability::Sync && ::fsync(fd.get()) != 0) return fail(AtomicFileStep::Sync, errno);
  if (int err = fd.close(); err != 0) return fail(AtomicFileStep::Write, err);
  if (int err = rename_into_place(dir, temp, dir, name, {o.overwrite, o.busy_retry}); err != 0)
    return fail(AtomicFileStep::Rename, err);
  // The temporary's name is gone after the rename, so there is nothing to unlink; an error here
  // means the new content is in place but its folder entry may not be durable.
  if (o.durability == Durability::Sync)
    if (int err = sync_folder(dir); err != 0) return failed(AtomicFileStep::Sync, err);
  return {};
}

std::expected<void, AtomicFileError> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                           const AtomicFileOptions& o) {
  const std::string name = target.filename().native();
  // A path ending in a slash has an empty filename, so "notes/" is refused with EINVAL.
  if (name.empty() || name == "." || name == "..") return failed(AtomicFileStep::Create, EINVAL);
  const std::filesystem::path parent = target.has_parent_path() ? target.parent_path() : ".";
  UniqueFd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return failed(AtomicFileStep::Create, errno);
  return write_file_atomically(dir.get(), name, bytes, o);
}

std::expected<AtomicFileStream, AtomicFileError> AtomicFileStream::open(int dir, const AtomicFileOptions& o) {
  std::string temp = new_temp_name(o);
  UniqueFd fd(create_temp(dir, temp, o, O_RDWR));
  if (!fd) return failed(AtomicFileStep::Create, errno);
  return AtomicFileStream(dir, std::move(fd), std::move(temp), o);
}

AtomicFileStream::AtomicFileStream(int dir, UniqueFd fd, std::string temp, const AtomicFileOptions& o)
    : dir_(dir),
      fd_(std::move(fd)),
      temp_(std::move(temp)),
      mode_(o.mode),
      keep_mode_(o.keep_mode),
      overwrite_(o.overwrite),
      durability_(o.durability),
      busy_retry_(o.busy_retry) {}

AtomicFileStream::AtomicFileStream(AtomicFileStream&& other) noexcept
    : dir_(other.dir_),
      fd_(std::move(other.fd_)),
      temp_(std::move(other.temp_)),
      mode_(other.mode_),
      keep_mode_(other.keep_mode_),
      overwrite_(other.overwrite_),
      durability_(other.durability_),
      busy_retry_(other.busy_retry_) {
  // A moved-from string has no guaranteed value; clearing it keeps the source's destructor from
  // unlinking the temporary now owned here.
  other.temp_.clear();
}

AtomicFileStream& AtomicFileStream::operator=(AtomicFileStream&& other) noexcept {
  if (this != &other) {
    // Removes this stream's own uncommitted temporary while its folder and name are still known.
    discard();
    dir_ = other.dir_;
    fd_ = std::move(other.fd_);
    temp_ = std::move(other.temp_);
    other.temp_.clear();
    mode_ = other.mode_;
    keep_mode_ = other.keep_mode_;
    overwrite_ = other.overwrite_;
    durability_ = other.durability_;
    busy_retry_ = other.busy_retry_;
  }
  return *this;
}

AtomicFileStream::~AtomicFileStream() { discard(); }

void AtomicFileStream::discard() {
  fd_.reset();
  // The name is emptied as it is used, so a second call, such as the destructor's after a failed
  // commit, does nothing.
  if (!temp_.empty()) ::unlinkat(dir_, std::exchange(temp_, {}).c_str(), 0);
}

std::expected<void, AtomicFileError> AtomicFileStream::write(std::string_view bytes) {
  if (!fd_) return failed(AtomicFileStep::Write, EBADF);
  if (int err = write_all(fd_.get(), bytes); err != 0) return failed(AtomicFileStep::Write, err);
  return {};
}

std::expected<void, AtomicFileError> AtomicFileStream::sync() {
  if (!fd_) return failed(AtomicFileStep::Sync, EBADF);
  if (::fsync(fd_.get()) != 0) return failed(AtomicFileStep::Sync, errno);
  return {};
}

std::expected<void, AtomicFileError> AtomicFileStream::commit(std::string_view name) { return commit(dir_, name); }

std::expected<void, AtomicFileError> AtomicFileStream::commit(int target_dir, std::string_view name) {
  if (!fd_) return failed(AtomicFileStep::Write, EBADF);
  auto fail = [&](AtomicFileStep step, int err) {
    discard();
    return failed(step, err);
  };
  // Kept bits are looked up in the destination folder, which may differ from the one holding the
  // temporary.
  const std::optional<mode_t> mode = final_mode(target_dir, name, mode_, keep_mode_);
  if (mode && ::fchmod(fd_.get(), *mode) != 0) return fail(AtomicFileStep::Permissions, errno);
  if (durability_ == Durability::Sync && ::fsync(fd_.get()) != 0) return fail(AtomicFileStep::Sync, errno);
  if (int err = fd_.close(); err != 0) return fail(AtomicFileStep::Write, err);
  if (int err = rename_into_place(dir_, temp_, target_dir, name, {overwrite_, busy_retry_}); err != 0)
    return fail(AtomicFileStep::Rename, err);
  // Marks the temporary as consumed, so the destructor leaves that name alone. With the descriptor
  // closed too, later calls to write, sync or commit return EBADF.
  temp_.clear();
  if (durability_ == Durability::Sync)
    if (int err = sync_folder(target_dir); err != 0) return failed(AtomicFileStep::Sync, err);
  return {};
}

}  // namespace base
