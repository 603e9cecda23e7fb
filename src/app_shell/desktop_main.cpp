#include "app_shell/internal/launcher.h"
#include "app_shell/internal/startup.h"
#include "framework/gtk/gtk_backend.h"

// The desktop program, started by the launcher (the program users start) for desktop runs.
int main(int argc, char** argv) {
  // Start at login goes through the launcher, like every other start.
  if (auto self = app_shell::own_executable()) app_shell::use_programs_beside(*self);
  return app_shell::run(argc, argv, framework::gtk::run_gtk);
}
