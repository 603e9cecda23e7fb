/*
 * Scans the arguments after index 0; an empty list gives false.
 */
#include "app_shell/internal/startup.h"

namespace app_shell {

bool launched_hidden(std::span<const std::string_view> argv) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == "--autostart") return true;
  }
  return false;
}

}  // namespace app_shell
