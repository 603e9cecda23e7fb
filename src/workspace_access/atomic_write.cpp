#include "workspace_access/atomic_write.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/component_path.h"
#include "workspace_access/confined_open.h"
#include "workspace_access/internal/state_file_writer.h"
#include "workspace_core/scope.h"

namespace zorivu {

namespace fs = std::filesystem;

namespace internal {

int rename_with_retry(const RenameAttempt& attempt, const Wait& wait) {
  static constexpr std::chrono::milliseconds kWaits[] = {std::chrono::milliseconds(50),
                                                         std::chrono::milliseconds(100),
                                                         std::chrono::milliseconds(200)};
  int err = attempt();
  for (auto w : kWaits) {
    if (err != EBUSY && err != ETXTBSY) break;
    wait(w);
    err = attempt();
  }
  return err;
}

std::string random_uuid_hex() {
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "getrandom");
    got += std::size_t(n);
  }
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  }
  return out;
}

}  // namespace internal

namespace {

std::string temp_name(std::string_view purpose) {
  std::string out = ".zorivu-tmp-";
  out += purpose;
  out += '-';
  out += internal::random_uuid_hex();
  return out;
}

int rename_at(int dir, const std::string& from, const std::string& to) {
  return internal::rename_with_retry(
      [&] { return ::renameat(dir, from.c_str(), dir, to.c_str()) == 0 ? 0 : errno; },
      [](std::chrono::milliseconds w) { std::this_thread::sleep_for(w); });
}

base::Status permissions_error(int err) {
  return base::fail(std::string(texts::kPermissionsNotKept) + base::os_error_text(err));
}

// The whole write from the target's folder descriptor.
base::Status atomic_write_at(int dir, const std::string& name, std::string_view bytes) {
  const std::string temp = temp_name("write");
  int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return base::fail(fs_error(base::IoError::last()));
  base::Status result;
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, 0) == 0 && ::fchmod(fd, st.st_mode & 07777) != 0) {
    result = permissions_error(errno);
  } else if (int err = base::write_all(fd, bytes); err != 0) {
    result = base::fail(fs_error(base::IoError::from_errno(err)));
  }
  if (::close(fd) != 0 && result) result = base::fail(fs_error(base::IoError::last()));
  if (result) {
    if (int err = rename_at(dir, temp, name); err != 0) result = base::fail(fs_error(base::IoError::from_errno(err)));
  }
  if (!result) ::unlinkat(dir, temp.c_str(), 0);
  return result;
}

struct Target {
  fs::path folder;
  std::string name;
};

base::Result<Target> split_target(const fs::path& target) {
  auto parent = base::parent_path(target);
  auto name = base::last_name(target);
  if (!parent || !name) return base::fail(std::string(texts::kInvalidTarget));
  return Target{parent->empty() ? fs::path(".") : *parent, *name};
}

}  // namespace

base::Result<fs::path> temp_sibling(const fs::path& target, std::string_view purpose) {
  auto parent = base::parent_path(target);
  if (!parent || target.empty()) return base::fail(std::string(texts::kInvalidTarget));
  return base::join_path(*parent, temp_name(purpose));
}

base::Status atomic_write(const fs::path& target, std::string_view bytes) {
  ASSIGN_OR_RETURN(Target t, split_target(target));
  int dir = ::open(t.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return base::fail(fs_error(base::IoError::last()));
  UniqueFd owned(dir);
  return atomic_write_at(dir, t.name, bytes);
}

base::Status atomic_write_confined(const ResolvedPath& target, std::string_view bytes) {
  ASSIGN_OR_RETURN(ConfinedParent parent, open_confined_parent(target, MissingFolders::Refuse));
  return atomic_write_at(parent.folder.get(), parent.name, bytes);
}

std::expected<void, base::IoError> rename_over(const fs::path& from, const fs::path& to) {
  int err = internal::rename_with_retry([&] { return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno; },
                                        [](std::chrono::milliseconds w) { std::this_thread::sleep_for(w); });
  if (err != 0) return std::unexpected(base::IoError::from_errno(err));
  return {};
}

base::Status preserve_permissions(const fs::path& target, const fs::path& temp) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return {};
  if (::chmod(temp.c_str(), st.st_mode & 07777) != 0) return permissions_error(errno);
  return {};
}

base::Status atomic_copy(const fs::path& source, const fs::path& target) {
  ASSIGN_OR_RETURN(fs::path temp, temp_sibling(target, "copy"));
  auto fail_with = [&](int err) -> base::Status {
    ::unlink(temp.c_str());
    return base::fail(fs_error(base::IoError::from_errno(err)));
  };
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::fail(fs_error(base::IoError::last()));
  UniqueFd owned_in(in);
  struct stat st {};
  if (::fstat(in, &st) != 0) return base::fail(fs_error(base::IoError::last()));
  int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return base::fail(fs_error(base::IoError::last()));
  UniqueFd owned_out(out);
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_with(errno);
    if (n == 0) break;
    if (int err = base::write_all(out, std::string_view(buf, std::size_t(n))); err != 0) return fail_with(err);
  }
  if (::fchmod(out, st.st_mode & 07777) != 0) return fail_with(errno);
  if (::close(owned_out.release()) != 0) return fail_with(errno);
  if (auto r = rename_over(temp, target); !r) return fail_with(*r.error().os_code);
  return {};
}

void write_atomically(const fs::path& path, std::string_view bytes) {
  (void)internal::write_state_file(path, internal::state_temp_name(path), bytes);
}

}  // namespace zorivu
