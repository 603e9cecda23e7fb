#include <system_error>

#include "app_shell/launcher.h"
#include "app_shell/startup.h"
#include "framework/gtk/gtk_backend.h"
#include "framework/plugins/plugin_registry.h"
#include "update_and_reporting/crash_reporter.h"

// The desktop program, started by the launcher (the program users start) for desktop runs.
int main(int argc, char** argv) {
  // Start at login goes through the launcher, like every other start.
  if (auto self = app_shell::own_executable()) {
    std::error_code ec;
    if (auto launcher = app_shell::launcher_beside(*self); std::filesystem::exists(launcher, ec)) {
      framework::plugins::set_autostart_program(launcher.string());
      // The crash child needs no GTK or WebKit: the headless core loads less than half the libraries.
      crash_reporter::set_child_program(launcher.string());
    }
  }
  return app_shell::run(argc, argv, framework::gtk::run_gtk);
}
