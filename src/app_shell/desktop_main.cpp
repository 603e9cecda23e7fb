#include <system_error>

#include "app_shell/launcher.h"
#include "app_shell/startup.h"
#include "framework/gtk/gtk_backend.h"
#include "framework/plugins/plugin_registry.h"

// The desktop program, started by the launcher (the program users start) for desktop runs.
int main(int argc, char** argv) {
  // Start at login goes through the launcher, like every other start.
  if (auto self = app_shell::own_executable()) {
    std::error_code ec;
    if (auto launcher = app_shell::launcher_beside(*self); std::filesystem::exists(launcher, ec))
      framework::plugins::set_autostart_program(launcher.string());
    app_shell::use_crash_reporter_beside(*self);
  }
  return app_shell::run(argc, argv, framework::gtk::run_gtk);
}
