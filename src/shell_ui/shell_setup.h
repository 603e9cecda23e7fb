#pragma once
// The shell's set-up hooks: the application menu, the tray and the reminder ticker. The main
// window's close behaviour is in main_window.h.
//
// Thread-safety: called on the main thread during set-up.

#include <string>

#include "base/result.h"
#include "framework/app.h"
#include "shell_ui/app_menu.h"
#include "shell_ui/internal/menu_config.h"
#include "shell_ui/reminders.h"
#include "shell_ui/internal/tray.h"
