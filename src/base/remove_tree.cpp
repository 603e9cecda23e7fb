#include "base/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace base {
namespace {

struct Level {
  DIR* dir;          // owns its descriptor
  std::string name;  // the folder's name in the level above, or in the caller's folder for the top
};

// The folders being emptied, deepest last; closed however the removal ends.
class Levels {
 public:
  Levels() = default;
  Levels(const Levels&) = delete;
  Levels& operator=(const Levels&) = delete;
  ~Levels() {
    for (Level& level : levels_) ::closedir(level.dir);
  }
  [[nodiscard]] bool empty() const { return levels_.empty(); }
  [[nodiscard]] std::size_t size() const { return levels_.size(); }
  Level& back() { return levels_.back(); }
  void push(DIR* dir, std::string name) { levels_.push_back(Level{dir, std::move(name)}); }
  std::string pop() {
    std::string name = std::move(levels_.back().name);
    ::closedir(levels_.back().dir);
    levels_.pop_back();
    return name;
  }

 private:
  std::vector<Level> levels_;
};

struct Entered {
  DIR* folder = nullptr;  // set when the entry is a folder, now open
  int error = 0;          // set when the entry could not be removed or opened
};

DIR* open_folder(int parent, const char* name) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
  }
  return dir;
}

// Removes `name` in `parent` when it is no folder, or opens it when it is one. An entry that
// changes kind in between is looked at again, a few times.
Entered enter(int parent, const char* name, bool looks_like_folder) {
  int last = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (!looks_like_folder || attempt > 0) {
      if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return {};
      if (errno != EISDIR) return {.error = errno};
    }
    if (DIR* dir = open_folder(parent, name)) return {.folder = dir};
    if (errno == ENOENT) return {};
    // A link or file now holds the place: it goes itself on the next round.
    if (errno != ENOTDIR && errno != ELOOP) return {.error = errno};
    last = errno;
  }
  return {.error = last};
}

}  // namespace

std::expected<void, IoError> remove_tree_at(int dir_fd, const char* name) {
  Levels levels;
  const Entered top = enter(dir_fd, name, false);
  if (top.error != 0) return std::unexpected(IoError::from_errno(top.error));
  if (top.folder == nullptr) return {};
  levels.push(top.folder, name);
  while (!levels.empty()) {
    Level& current = levels.back();
    errno = 0;
    const dirent* entry = ::readdir(current.dir);
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(IoError::last());
      const std::string done = levels.pop();
      const int parent = levels.empty() ? dir_fd : ::dirfd(levels.back().dir);
      if (::unlinkat(parent, done.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return std::unexpected(IoError::last());
      }
      continue;
    }
    const std::string_view child = entry->d_name;
    if (child == "." || child == "..") continue;
    const Entered inner = enter(::dirfd(current.dir), entry->d_name, entry->d_type == DT_DIR);
    if (inner.error != 0) return std::unexpected(IoError::from_errno(inner.error));
    if (inner.folder == nullptr) continue;
    std::string child_name(child);
    levels.push(inner.folder, std::move(child_name));
    if (levels.size() > std::size_t(kRemoveTreeMaxDepth) + 1) return std::unexpected(IoError::from_errno(ENAMETOOLONG));
  }
  return {};
}

std::expected<void, IoError> remove_tree(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  const UniqueFd parent_fd(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) {
    if (errno == ENOENT) return {};
    return std::unexpected(IoError::last());
  }
  return remove_tree_at(parent_fd.get(), path.filename().c_str());
}

}  // namespace base
