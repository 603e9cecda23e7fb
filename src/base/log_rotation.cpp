#include "base/log_rotation.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "base/unique_fd.h"

namespace base {

void rotate_log_past(const std::filesystem::path& path, std::uintmax_t limit) {
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const UniqueFd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  const std::string name = path.filename().string();
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, 0) != 0 || std::uintmax_t(st.st_size) <= limit) return;
  const std::string older = name + ".1";
  (void)::renameat(dir.get(), name.c_str(), dir.get(), older.c_str());  // the whole log moves; nothing is rewritten
}

}  // namespace base
