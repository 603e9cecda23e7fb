#pragma once
// The shell's set-up hooks: the application menu, the tray and the reminder ticker. None of
// them has anything to show yet in this build, so each succeeds without a visible effect. The
// main window's close behaviour is in main_window.h.
//
// Thread-safety: called on the main thread during set-up.

#include <string>

#include "base/result.h"
#include "framework/app.h"

struct MenuLabels {};

struct MenuConfig {
  MenuLabels labels;
  bool suspend_accelerators = false;
  bool workflows_enabled = false;
  bool lodestar_enabled = false;
};

inline base::Status build_menu(framework::App&, const MenuLabels&, const MenuConfig&) { return {}; }
inline base::Status build_tray(framework::App&, const MenuLabels&) { return {}; }

namespace reminders {
inline void start(framework::App&) {}
}  // namespace reminders
