#include "app_shell/internal/launcher.h"
#include "app_shell/internal/startup.h"

// The headless core, started by the launcher for `--headless`; it links no GUI library.
int main(int argc, char** argv) {
  if (auto self = app_shell::own_executable()) app_shell::use_programs_beside(*self);
  return app_shell::run(argc, argv, nullptr);
}
