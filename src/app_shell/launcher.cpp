/*
 * Finds sibling programs by path arithmetic on a program's own location, then registers the
 * launcher for autostart and the crash reporter as the crash child, each only if it exists.
 */
#include "app_shell/internal/launcher.h"

#include <system_error>

#include "framework/plugins/plugin_registry.h"
#include "update_and_reporting/crash_reporter.h"

namespace app_shell {

namespace fs = std::filesystem;

fs::path desktop_program_beside(const fs::path& launcher) {
  return (launcher.parent_path() / AMBREL_DESKTOP_PROGRAM_FROM_LAUNCHER).lexically_normal();
}

fs::path launcher_beside(const fs::path& desktop_program) {
  return (desktop_program.parent_path() / AMBREL_LAUNCHER_FROM_DESKTOP_PROGRAM).lexically_normal();
}

fs::path crash_reporter_beside(const fs::path& program) {
  return program.parent_path() / "ambrel-desktop-crash-reporter";
}

void use_programs_beside(const fs::path& program) {
  // With an error_code, exists() reports a failed lookup as false instead of throwing, so an
  // unreadable folder just leaves the defaults in place.
  std::error_code ec;
  if (auto launcher = launcher_beside(program); fs::exists(launcher, ec))
    framework::plugins::set_autostart_program(launcher.string());
  if (auto helper = crash_reporter_beside(program); fs::exists(helper, ec))
    update_and_reporting::crash_reporter::set_child_program(helper.string());
}

std::optional<fs::path> own_executable() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

}  // namespace app_shell
