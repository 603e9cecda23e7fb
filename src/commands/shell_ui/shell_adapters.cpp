// Adapters of the shell's synchronous commands: menus, quick input and global shortcuts, on
// the main thread where windows, menus and grabs live.
#include <nlohmann/json.hpp>

#include "framework/typed_args.h"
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

void update_native_menu(framework::IpcInvocation&& inv, args::UpdateNativeMenu args) {
  auto config = read_menu_config(args.config.value);
  if (!config) return inv.resolver.reject(framework::invalid_args(inv.name, "config", config.error()));
  answer(inv, ::update_native_menu(*inv.app, *config));
}

// The menus follow the desktop's theme here; the command only has its argument checked.
void set_native_menu_theme(framework::IpcInvocation&& inv, args::SetNativeMenuTheme) { inv.resolver.resolve_null(); }

void submit_quick_input(framework::IpcInvocation&& inv, args::SubmitQuickInput args) {
  answer(inv, ::submit_quick_input(*inv.app, args.text));
}

void hide_quick_input(framework::IpcInvocation&& inv) {
  ::hide_quick_input(*inv.app);
  inv.resolver.resolve_null();
}

void register_global_shortcut(framework::IpcInvocation&& inv, args::RegisterGlobalShortcut args) {
  answer(inv, shell_ui::register_global_shortcut(*inv.app, args.action, args.accelerator));
}

void unregister_global_shortcut(framework::IpcInvocation&& inv, args::UnregisterGlobalShortcut args) {
  answer(inv, shell_ui::unregister_global_shortcut(*inv.app, args.action));
}

// Answers once the service replied; the main thread does not wait for the bus.
void notify_clickable(framework::IpcInvocation&& inv, args::NotifyClickable args) {
  shell_ui::notify_clickable(
      *inv.app, std::move(args.title), std::move(args.body), args.target.value, args.action_label, args.sound,
      [resolver = inv.resolver](bool delivered) {
        resolver.resolve_json(nlohmann::json{{"delivered", delivered}, {"clickable", true}}.dump());
      });
}

void reminders_sync(framework::IpcInvocation&& inv, args::RemindersSync args) {
  auto list = shell_ui::read_reminders(args.reminders.value);
  if (!list) return inv.resolver.reject(framework::invalid_args(inv.name, "reminders", list.error()));
  answer(inv, shell_ui::reminders_sync(*inv.app, *std::move(list)));
}

// Answers once the service replied.
void reminders_notify(framework::IpcInvocation&& inv, args::RemindersNotify args) {
  shell_ui::show_plain(*inv.app, std::move(args.title), std::move(args.body),
                       [resolver = inv.resolver](std::optional<std::string> failure) {
                         if (failure) return resolver.reject(*failure);
                         resolver.resolve_null();
                       });
}

namespace {

// The probe waits on the session bus, so it runs on the blocking pool; the answer follows.
framework::Task accessibility(framework::IpcInvocation inv, platform::accessibility::Enable enable, bool as_text) {
  auto body = [enable]() -> base::Result<bool> { return platform::accessibility::probe(enable); };
  auto granted = co_await framework::run_blocking<bool>(std::move(body));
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
