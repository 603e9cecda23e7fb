/*
 * Moves a log aside by renaming it and its numbered predecessors, relative to one open descriptor
 * of their folder. Both entry points open the folder and end in rotate_in; one of them looks at
 * the file's size first.
 */
#include "base/log_rotation.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>

#include "base/unique_fd.h"

namespace base {
namespace {

UniqueFd open_parent(const std::filesystem::path& path) {
  // A bare file name has an empty parent, which open would refuse, so "." stands in.
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  return UniqueFd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// The whole log moves; nothing is rewritten.
void rotate_in(int dir, const std::string& name, unsigned generations) {
  // Oldest first, or a rename would overwrite a copy not yet moved. With 3 generations, .2 becomes
  // .3, then .1 becomes .2, then the log becomes .1.
  for (unsigned g = generations; g > 1; --g) {
    const std::string newer = name + "." + std::to_string(g - 1);
    const std::string older = name + "." + std::to_string(g);
    (void)::renameat(dir, newer.c_str(), dir, older.c_str());
  }
  const std::string first = name + ".1";
  (void)::renameat(dir, name.c_str(), dir, first.c_str());
}

}  // namespace

void rotate_log(const std::filesystem::path& path, unsigned generations) {
  const UniqueFd dir = open_parent(path);
  if (dir) rotate_in(dir.get(), path.filename().string(), generations);
}

void rotate_log_past(const std::filesystem::path& path, std::uintmax_t limit, unsigned generations) {
  const UniqueFd dir = open_parent(path);
  if (!dir) return;
  const std::string name = path.filename().string();
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, 0) != 0 || std::uintmax_t(st.st_size) <= limit) return;
  rotate_in(dir.get(), name, generations);
}

}  // namespace base
