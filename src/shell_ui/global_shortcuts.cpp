/*
 * Brings shortcuts from two sources, the desktop listener and the voice module's modifier chords,
 * to one dispatcher. Listener events pass through on_global_shortcut, which changes thread and
 * looks up the action; voice already supplies an action name and enters at
 * dispatch_global_shortcut.
 */
#include "shell_ui/global_shortcuts.h"

#include <string>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/panic_barrier.h"
#include "computer_use/computer_use.h"
#include "framework/app.h"
#include "shell_ui/quick_input.h"
#include "shell_ui/shortcut_registry.h"
#include "voice/modifier_hotkey.h"

namespace shell_ui {

void dispatch_global_shortcut(framework::App& app, std::string_view action, std::string_view key_state) {
  app.emit("global-shortcut", nlohmann::json{{"action", std::string(action)}, {"state", std::string(key_state)}}.dump(
                                  -1, ' ', false, nlohmann::json::error_handler_t::replace));
  // Windows hear of every state, but native effects stop here, so a press and its release show
  // quick input once.
  if (key_state != "pressed") return;
  if (action == "computer-use-stop") computer_use::stop_from_hotkey(app);
  if (action == "quick-input") show_quick_input(app);
}

// The shortcut is copied into the task because the view may be gone by the time it runs.
void on_global_shortcut(framework::App& app, std::string_view shortcut, platform::global_shortcut::KeyState state) {
  // The registry's answer and the window work belong to the main thread.
  (void)app.post_main([&app, shortcut = std::string(shortcut), state] {
    base::guard_os_callback("global-shortcut", [&] {
      const auto action = shell_ui::resolve_action(app, shortcut).value_or(std::string(shell_ui::kDefaultAction));
      dispatch_global_shortcut(app, action, platform::global_shortcut::key_state_name(state));
    });
  });
}

void start_global_shortcuts(framework::App& app) {
  // Modifier-only chords come from voice's own listener, which cannot call up into shell_ui.
  voice::install_dispatcher([](framework::App& a, std::string_view action, std::string_view state) {
    dispatch_global_shortcut(a, action, state);
  });
  const auto display = platform::global_shortcut::desktop_display_name();
  if (display.empty()) return;
  auto opened = platform::global_shortcut::GlobalShortcuts::open(
      display, [&app](const std::string& shortcut, platform::global_shortcut::KeyState state) {
        // Covers the listener thread only; the posted task runs later and has its own barrier.
        base::guard_os_callback("global-shortcut", [&] { on_global_shortcut(app, shortcut, state); });
      });
  if (!opened) return base::log("global-shortcut", opened.error());
  platform::global_shortcut::install(std::move(*opened));
  // The listener must not outlive the application it reports to.
  app.on_run_event([](framework::RunEvent& event) {
    if (event.kind == framework::RunEventKind::Exit) platform::global_shortcut::install(nullptr);
  });
}

}  // namespace shell_ui
