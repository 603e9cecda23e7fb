#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/random.h"
#include "base/unique_fd.h"

namespace base {
namespace {

using namespace std::chrono_literals;

std::unexpected<AtomicFileError> failed(AtomicFileStep step, int err) {
  return std::unexpected(AtomicFileError{step, IoError::from_errno(err)});
}

int rename_once(int dir, const std::string& from, std::string_view to, Overwrite overwrite) {
  const std::string target(to);
  const unsigned flags = overwrite == Overwrite::Refuse ? RENAME_NOREPLACE : 0;
  return ::renameat2(dir, from.c_str(), dir, target.c_str(), flags) == 0 ? 0 : errno;
}

int rename_into_place(int dir, const std::string& from, std::string_view to, const AtomicFileOptions& o) {
  if (o.busy_retry == BusyRetry::No) return rename_once(dir, from, to, o.overwrite);
  return rename_with_retry([&] { return rename_once(dir, from, to, o.overwrite); },
                           [](std::chrono::milliseconds w) { std::this_thread::sleep_for(w); });
}

}  // namespace

int rename_with_retry(const RenameAttempt& attempt, const RenameWait& wait) {
  int err = attempt();
  for (auto w : {50ms, 100ms, 200ms}) {
    if (err != EBUSY && err != ETXTBSY) break;
    wait(w);
    err = attempt();
  }
  return err;
}

std::expected<void, AtomicFileError> write_file_atomically(int dir, std::string_view name, std::string_view bytes,
                                                           const AtomicFileOptions& o) {
  const std::string temp = std::string(o.temp_prefix) + random_uuid_hex();
  const mode_t create_mode = o.mode ? 0600 : 0666;
  UniqueFd fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode));
  if (!fd) return failed(AtomicFileStep::Create, errno);
  auto fail = [&](AtomicFileStep step, int err) {
    fd.reset();
    ::unlinkat(dir, temp.c_str(), 0);
    return failed(step, err);
  };
  std::optional<mode_t> mode = o.mode;
  if (o.keep_mode == KeepMode::Yes) {
    const std::string target(name);
    struct stat st {};
    if (::fstatat(dir, target.c_str(), &st, 0) == 0) mode = st.st_mode & 07777;
  }
  if (mode && ::fchmod(fd.get(), *mode) != 0) return fail(AtomicFileStep::Permissions, errno);
  if (int err = write_all(fd.get(), bytes); err != 0) return fail(AtomicFileStep::Write, err);
  if (o.durability == Durability::Sync && ::fsync(fd.get()) != 0) return fail(AtomicFileStep::Sync, errno);
  if (int err = fd.close(); err != 0) return fail(AtomicFileStep::Write, err);
  if (int err = rename_into_place(dir, temp, name, o); err != 0) return fail(AtomicFileStep::Rename, err);
  if (o.durability == Durability::Sync) {
    // An O_PATH descriptor cannot be synced: the folder is opened once more for it.
    UniqueFd folder(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder || ::fsync(folder.get()) != 0) return failed(AtomicFileStep::Sync, errno);
  }
  return {};
}

std::expected<void, AtomicFileError> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                           const AtomicFileOptions& o) {
  const std::string name = target.filename().native();
  if (name.empty() || name == "." || name == "..") return failed(AtomicFileStep::Create, EINVAL);
  const std::filesystem::path parent = target.has_parent_path() ? target.parent_path() : ".";
  UniqueFd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return failed(AtomicFileStep::Create, errno);
  return write_file_atomically(dir.get(), name, bytes, o);
}

}  // namespace base
