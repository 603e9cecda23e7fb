#pragma once
// Whether a path lies on a network file system, so the workspace neither watches it for
// changes nor hides that a shared folder is remote. The type comes from the mount table of the
// process: the mount whose id statx reports for the path, else the longest mount point that is a
// prefix of the canonical path. Answers are cached per path for the life of the process, a
// false one included.
//
// Thread-safety: thread-safe; the cache lock is never held during file-system calls.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/component_path.h"

namespace workspace_core {

[[nodiscard]] bool is_network_path(const std::filesystem::path& path);

// The type name of the mount holding `path`, read from `mountinfo_file`; nullopt when the path
// cannot be examined.
[[nodiscard]] std::optional<std::string> mount_type_of(const std::filesystem::path& path,
                                                       const std::filesystem::path& mountinfo_file);
// ASCII-case-insensitive match against the network file-system type names.
[[nodiscard]] bool is_network_type(std::string_view type_name);

// The cache over one mount table (the process uses /proc/self/mountinfo).
class NetworkPathCache {
 public:
  explicit NetworkPathCache(std::filesystem::path mountinfo_file) : mountinfo_(std::move(mountinfo_file)) {}
  bool is_network_path(const std::filesystem::path& path);

 private:
  std::filesystem::path mountinfo_;
  std::mutex mutex_;
  std::unordered_map<std::filesystem::path, bool, base::ComponentHash, base::ComponentEqual> answers_;
};

}  // namespace workspace_core
