#include "workspace_core/hand_over.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "platform/process/spawn.h"
#include "workspace_core/scope.h"

void HandOverList::record(const std::vector<std::string>& paths) {
  std::lock_guard lock(mutex_);
  for (const auto& p : paths) {
    if (auto canonical = base::canonicalize(p)) paths_.insert(std::move(*canonical));
    paths_.insert(std::filesystem::path(p));
  }
}

bool HandOverList::contains(const std::filesystem::path& path) const {
  std::lock_guard lock(mutex_);
  if (auto canonical = base::canonicalize(path); canonical && paths_.contains(*canonical)) return true;
  return paths_.contains(path);
}

namespace workspace_core {

bool handed_over(const DroppedPaths* dropped, const PastedPaths* pasted, const std::filesystem::path& path) {
  return (dropped && dropped->contains(path)) || (pasted && pasted->contains(path));
}

base::Result<std::vector<std::uint8_t>> read_handed_over_file(
    const std::filesystem::path& path, const std::function<bool(const std::filesystem::path&)>& allowed) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(base::IoError::last().text());
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::string("Pfad ist ein Ordner, keine Datei"));
  // A pipe would block the read forever, a device would feed it endlessly.
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegular));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxReadBytes)
    return std::unexpected(workspace_core::fs_error_string("fileTooLarge", "100"));

  // Links are followed, as the drop named them; non-blocking, so a pipe swapped in after the
  // test above cannot hold the open, and the type is tested again on what was opened.
  platform::process::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) return std::unexpected(workspace_core::fs_error(base::IoError::last()));
  // The text check passed for the name; what was opened must be a handed-over file as well,
  // or a link swapped in after the drop would lead anywhere.
  auto opened = base::canonicalize("/proc/self/fd/" + std::to_string(file.get()));
  if (!opened || !allowed(*opened)) return std::unexpected(std::string(kNotHandedOver));
  struct stat now {};
  if (::fstat(file.get(), &now) != 0) return std::unexpected(workspace_core::fs_error(base::IoError::last()));
  if (S_ISDIR(now.st_mode)) return std::unexpected(std::string("Pfad ist ein Ordner, keine Datei"));
  if (!S_ISREG(now.st_mode)) return std::unexpected(std::string(kNotRegular));
  if (static_cast<std::uint64_t>(now.st_size) > kMaxReadBytes)
    return std::unexpected(workspace_core::fs_error_string("fileTooLarge", "100"));

  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(now.st_size));
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      // Grown since fstat: read on, but never past the limit.
      if (bytes.size() >= kMaxReadBytes + 1) break;
      bytes.resize(std::min<std::size_t>(kMaxReadBytes + 1, bytes.size() + 65536));
    }
    ssize_t n = ::read(file.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(workspace_core::fs_error(base::IoError::last()));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxReadBytes) return std::unexpected(workspace_core::fs_error_string("fileTooLarge", "100"));
  bytes.resize(got);
  return bytes;
}

}  // namespace workspace_core
