#include "app_shell/internal/dialog_backend.h"

#include <cstdlib>

#include "framework/headless/dialog_script.h"
#include "workspace_access/sharing.h"

namespace app_shell {

std::shared_ptr<platform::dialogs::DialogService> chosen_dialogs() {
  // Scripted answers win, so tests of the desktop program never wait for a person.
  const char* script = std::getenv("AMBREL_HEADLESS_DIALOGS");
  if (!script || !*script) {
    if (auto desktop = platform::dialogs::desktop_dialogs()) return desktop;
  }
  return platform::dialogs::scripted_dialogs(framework::headless::next_scripted_answer);
}

void install_dialogs(std::shared_ptr<platform::dialogs::DialogService> service) {
  platform::dialogs::install(service);
  workspace_access::use_dialogs(std::move(service));
}

}  // namespace app_shell
