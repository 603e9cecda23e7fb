/*
 * Wraps POSIX and standard library file calls so that failure comes back as an empty optional or
 * an error value, except in remove_tree, which drops it. The functions share no state and can be
 * called in any order.
 */
#include "agent_config/internal/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/unique_fd.h"
#include "base/utf8.h"

namespace agent_config::internal {

std::optional<struct stat> status_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::optional<struct stat> lstatus_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::expected<std::string, base::IoError> read_whole(const std::filesystem::path& path, Utf8 utf8) {
  auto out = base::read_file(path);
  // A read error skips this test and is returned unchanged.
  if (out && utf8 == Utf8::Required && !base::is_valid_utf8(*out))
    return std::unexpected(base::IoError::custom(base::IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  return out;
}

std::optional<std::vector<std::string>> sorted_names(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // Copies the name, because the next readdir may overwrite the entry it points into.
    names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

void remove_tree(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload reports file-system failures through ec instead of throwing.
  std::filesystem::remove_all(path, ec);
}

}  // namespace agent_config::internal
