/*
 * Tries the runtime folder first, then falls back to `temp_dir`, and to /tmp when that is empty.
 */
#include "framework/private_temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include "framework/app.h"

namespace framework {

std::filesystem::path private_temp_dir(const AppPaths& paths) {
  const auto& runtime = paths.runtime_dir;
  if (!runtime.empty()) {
    ::mkdir(runtime.c_str(), 0700);
    struct stat st {};
    // lstat does not follow a symbolic link, so a link fails S_ISDIR.
    if (::lstat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
      ::chmod(runtime.c_str(), 0700);
      return runtime;
    }
  }
  return paths.temp_dir.empty() ? std::filesystem::path("/tmp") : paths.temp_dir;
}

}  // namespace framework
