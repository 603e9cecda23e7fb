#include "shell_ui/global_shortcuts.h"

#include <vector>

#include "base/guarded.h"
#include "base/log.h"
#include "base/panic_barrier.h"
#include "framework/app.h"
#include "shell_ui/shortcut_registry.h"

namespace shortcut_registry {

std::optional<std::string> resolve_action(const framework::App& app, std::string_view shortcut) {
  auto* registry = app.state<ShortcutRegistry>();
  if (!registry) return std::nullopt;
  return registry->actions.with_lock([&](const ShortcutRegistry::Actions& actions) -> std::optional<std::string> {
    auto it = actions.find(shortcut);
    if (it == actions.end()) return std::nullopt;
    return it->second;
  });
}

}  // namespace shortcut_registry

namespace shell_ui {
namespace {

base::Guarded<std::vector<DispatchedShortcut>> g_dispatched;

}  // namespace

void dispatch_global_shortcut(framework::App&, std::string_view action, std::string_view key_state) {
  g_dispatched.with_lock([&](std::vector<DispatchedShortcut>& dispatched) {
    dispatched.push_back({std::string(action), std::string(key_state)});
  });
}

std::vector<DispatchedShortcut> dispatched_global_shortcuts() {
  return g_dispatched.with_lock([](const std::vector<DispatchedShortcut>& dispatched) { return dispatched; });
}

void on_global_shortcut(framework::App& app, std::string_view shortcut, platform::global_shortcut::KeyState state) {
  base::guard_os_callback("global-shortcut", [&] {
    const auto action = shortcut_registry::resolve_action(app, shortcut).value_or("quick-input");
    dispatch_global_shortcut(app, action, platform::global_shortcut::key_state_name(state));
  });
}

void start_global_shortcuts(framework::App& app) {
  const auto display = platform::global_shortcut::desktop_display_name();
  if (display.empty()) return;
  auto opened = platform::global_shortcut::GlobalShortcuts::open(
      display, [&app](const std::string& shortcut, platform::global_shortcut::KeyState state) {
        on_global_shortcut(app, shortcut, state);
      });
  if (!opened) return base::log("global-shortcut", opened.error());
  platform::global_shortcut::install(std::move(*opened));
  // The listener must not outlive the application it reports to.
  app.on_run_event([](framework::RunEvent& event) {
    if (event.kind == framework::RunEventKind::Exit) platform::global_shortcut::install(nullptr);
  });
}

}  // namespace shell_ui
