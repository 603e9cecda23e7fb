#include "app_shell/launcher.h"
#include "app_shell/startup.h"

// The headless core: a desktop run goes on in the desktop program.
int main(int argc, char** argv) {
  if (!app_shell::headless_requested(argc, argv)) return app_shell::exec_desktop_program(argv);
  if (auto self = app_shell::own_executable())
    app_shell::use_crash_reporter_beside(app_shell::desktop_program_beside(*self));
  return app_shell::run(argc, argv, nullptr);
}
