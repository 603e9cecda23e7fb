#pragma once
// What a global shortcut sets off: the native layer's events go through one handler that asks
// the registry for the action (an unbound shortcut opens quick input) and hands action and key
// state to the dispatcher. The dispatcher here records what it is given until the shell's
// actions are built.
//
// Thread-safety: all functions are thread-safe; the handler runs on the native listener thread.

#include <string>
#include <string_view>
#include <vector>

#include "platform/global_shortcut/global_shortcut.h"

namespace framework {
class App;
}

namespace shell_ui {

// Carries out or forwards `action` for `key_state` ("pressed" or "released"); never fails.
void dispatch_global_shortcut(framework::App& app, std::string_view action, std::string_view key_state);

struct DispatchedShortcut {
  std::string action;
  std::string key_state;
  friend bool operator==(const DispatchedShortcut&, const DispatchedShortcut&) = default;
};
// What dispatch_global_shortcut was given so far, oldest first.
[[nodiscard]] std::vector<DispatchedShortcut> dispatched_global_shortcuts();

// The handler of every shortcut event, behind the barrier "global-shortcut".
void on_global_shortcut(framework::App& app, std::string_view shortcut, platform::global_shortcut::KeyState state);

// Opens the native shortcuts on the desktop's display with on_global_shortcut as their handler
// and installs them until the exit; without a display nothing happens. Main thread, at setup.
void start_global_shortcuts(framework::App& app);

}  // namespace shell_ui
