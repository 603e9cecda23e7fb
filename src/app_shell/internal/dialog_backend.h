#pragma once
// The dialog service of the running back end, chosen once at start-up and handed to the
// facilities that show dialogs.
//
// Thread-safety: call on the main thread.

#include <memory>

#include "platform/dialogs/dialogs.h"

namespace app_shell {

// The desktop's GTK dialogs when a display is open and AMBREL_HEADLESS_DIALOGS is unset; else
// dialogs answered from that variable in order (with none left, cancelled).
[[nodiscard]] std::shared_ptr<platform::dialogs::DialogService> chosen_dialogs();

// Installs `service` for the framework's plugins and the OS services and hands it to the workspace.
void install_dialogs(std::shared_ptr<platform::dialogs::DialogService> service);

}  // namespace app_shell
