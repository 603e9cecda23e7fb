#pragma once
// What a global shortcut sets off: the X listener's events are moved to the main thread,
// where the registry names the action (an unbound shortcut opens quick input) and the
// dispatcher tells every window through "global-shortcut" and carries out the two native
// actions ("quick-input" shows its window, "computer-use-stop" stops computer use).
//
// Thread-safety: on_global_shortcut runs on the listener thread and only posts; everything
// else runs on the main thread.

#include <string_view>

#include "platform/global_shortcut/global_shortcut.h"

namespace framework {
class App;
}

namespace shell_ui {

// Emits {"action","state"} and, for "pressed", runs the action's native effect.
void dispatch_global_shortcut(framework::App& app, std::string_view action, std::string_view key_state);

// The handler of every shortcut event: posts the event to the main thread, where it runs
// behind the barrier "global-shortcut".
void on_global_shortcut(framework::App& app, std::string_view shortcut, platform::global_shortcut::KeyState state);

// Opens the native shortcuts on the desktop's display with on_global_shortcut as their handler
// and installs them until the exit; without a display nothing happens. Main thread, at setup.
void start_global_shortcuts(framework::App& app);

}  // namespace shell_ui
