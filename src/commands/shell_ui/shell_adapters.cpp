// Adapters of the shell's synchronous commands: menus, quick input and global shortcuts, on
// the main thread where windows, menus and grabs live.
#include <nlohmann/json.hpp>

#include "framework/args.h"
#include "framework/run_blocking.h"
#include "framework/runtime.h"
#include "platform/accessibility/accessibility.h"
#include "framework/ipc.h"
#include "ipc/shell_ui.h"
#include "shell_ui/app_menu.h"
#include "shell_ui/clickable_notifications.h"
#include "shell_ui/quick_input.h"
#include "shell_ui/reminders.h"
#include "shell_ui/shortcut_registry.h"

namespace ipc {
namespace {

void answer(framework::IpcInvocation& inv, const base::Status& st) {
  if (!st) return inv.resolver.reject(st.error());
  inv.resolver.resolve_null();
}

}  // namespace

void update_native_menu(framework::IpcInvocation&& inv) {
  const framework::ArgReader args(inv);
  auto config = args.with<MenuConfig>("config", [](const nlohmann::json& v) { return read_menu_config(v); });
  if (!config) return inv.resolver.reject(config.error());
  answer(inv, ::update_native_menu(*inv.app, *config));
}

// The menus follow the desktop's theme here; the command only checks its argument.
void set_native_menu_theme(framework::IpcInvocation&& inv) {
  const framework::ArgReader args(inv);
  if (auto dark = args.boolean("dark"); !dark) return inv.resolver.reject(dark.error());
  inv.resolver.resolve_null();
}

void submit_quick_input(framework::IpcInvocation&& inv) {
  const framework::ArgReader args(inv);
  auto text = args.string("text");
  if (!text) return inv.resolver.reject(text.error());
  answer(inv, ::submit_quick_input(*inv.app, *text));
}

void hide_quick_input(framework::IpcInvocation&& inv) {
  ::hide_quick_input(*inv.app);
  inv.resolver.resolve_null();
}

void register_global_shortcut(framework::IpcInvocation&& inv) {
  const framework::ArgReader args(inv);
  auto accelerator = args.string("accelerator");
  if (!accelerator) return inv.resolver.reject(accelerator.error());
  auto action = args.opt_string("action");
  if (!action) return inv.resolver.reject(action.error());
  answer(inv, shortcut_registry::register_global_shortcut(*inv.app, *action, *accelerator));
}

void unregister_global_shortcut(framework::IpcInvocation&& inv) {
  const framework::ArgReader args(inv);
  auto action = args.opt_string("action");
  if (!action) return inv.resolver.reject(action.error());
  answer(inv, shortcut_registry::unregister_global_shortcut(*inv.app, *action));
}

// Answers once the service replied; the main thread does not wait for the bus.
void notify_clickable(framework::IpcInvocation&& inv) {
  const framework::ArgReader args(inv);
  auto title = args.string("title");
  if (!title) return inv.resolver.reject(title.error());
  auto body = args.string("body");
  if (!body) return inv.resolver.reject(body.error());
  auto target = args.json("target");
  if (!target) return inv.resolver.reject(target.error());
  auto label = args.opt_string("actionLabel");
  if (!label) return inv.resolver.reject(label.error());
  auto sound = args.opt_bool("sound");
  if (!sound) return inv.resolver.reject(sound.error());
  clickable_notifications::notify_clickable(
      *inv.app, *std::move(title), *std::move(body), *target, *label, *sound,
      [resolver = inv.resolver](bool delivered) {
        resolver.resolve_json(nlohmann::json{{"delivered", delivered}, {"clickable", true}}.dump());
      });
}

void reminders_sync(framework::IpcInvocation&& inv) {
  const framework::ArgReader args(inv);
  auto list = args.with<std::vector<reminders::ScheduledReminder>>(
      "reminders", [](const nlohmann::json& v) { return reminders::read_reminders(v); });
  if (!list) return inv.resolver.reject(list.error());
  answer(inv, reminders::reminders_sync(*inv.app, *std::move(list)));
}

// Answers once the service replied.
void reminders_notify(framework::IpcInvocation&& inv) {
  const framework::ArgReader args(inv);
  auto title = args.string("title");
  if (!title) return inv.resolver.reject(title.error());
  auto body = args.string("body");
  if (!body) return inv.resolver.reject(body.error());
  clickable_notifications::show_plain(*inv.app, *std::move(title), *std::move(body),
                                      [resolver = inv.resolver](std::optional<std::string> failure) {
                                        if (failure) return resolver.reject(*failure);
                                        resolver.resolve_null();
                                      });
}

namespace {

// The probe waits on the session bus, so it runs on the blocking pool; the answer follows.
framework::Task accessibility(framework::IpcInvocation inv, platform::accessibility::Enable enable, bool as_text) {
  auto body = [enable]() -> base::Result<bool> { return platform::accessibility::probe(enable); };
  auto granted = co_await code_process::run_blocking<bool>(std::move(body));
  if (!granted) co_return inv.resolver.reject(granted.error());
  if (as_text) co_return inv.resolver.resolve_json(*granted ? "\"granted\"" : "\"denied\"");
  inv.resolver.resolve_json(*granted ? "true" : "false");
}

}  // namespace

void accessibility_permission_status(framework::IpcInvocation&& inv) {
  framework::runtime().spawn(accessibility(std::move(inv), platform::accessibility::Enable::kNo, true));
}

void request_accessibility_permission(framework::IpcInvocation&& inv) {
  framework::runtime().spawn(accessibility(std::move(inv), platform::accessibility::Enable::kYes, false));
}

}  // namespace ipc
