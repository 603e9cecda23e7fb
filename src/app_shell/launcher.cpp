#include "app_shell/launcher.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "update_and_reporting/crash_reporter.h"

namespace app_shell {

namespace fs = std::filesystem;

fs::path desktop_program_beside(const fs::path& launcher) {
  return (launcher.parent_path() / AMBREL_DESKTOP_PROGRAM_FROM_LAUNCHER).lexically_normal();
}

fs::path launcher_beside(const fs::path& desktop_program) {
  return (desktop_program.parent_path() / AMBREL_LAUNCHER_FROM_DESKTOP_PROGRAM).lexically_normal();
}

fs::path crash_reporter_beside(const fs::path& desktop_program) {
  return desktop_program.parent_path() / "ambrel-desktop-crash-reporter";
}

void use_crash_reporter_beside(const fs::path& desktop_program) {
  std::error_code ec;
  if (auto helper = crash_reporter_beside(desktop_program); fs::exists(helper, ec))
    crash_reporter::set_child_program(helper.string());
}

std::optional<fs::path> own_executable() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

int exec_desktop_program(char** argv) {
  auto self = own_executable();
  if (!self) {
    std::fprintf(stderr, "ambrel-desktop: cannot find the desktop program: /proc/self/exe does not read\n");
    return 1;
  }
  const auto program = desktop_program_beside(*self);
  ::execv(program.c_str(), argv);
  std::fprintf(stderr, "ambrel-desktop: cannot start the desktop program %s: %s\n", program.c_str(),
               std::strerror(errno));
  return 1;
}

}  // namespace app_shell
