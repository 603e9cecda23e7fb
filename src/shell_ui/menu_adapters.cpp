// Adapters of the menu commands: synchronous, on the main thread where the menus live.
#include "framework/args.h"
#include "framework/ipc.h"
#include "ipc/shell_ui.h"
#include "shell_ui/app_menu.h"

namespace ipc {

void update_native_menu(framework::IpcInvocation&& inv) {
  const framework::ArgReader args(inv);
  auto config = args.with<MenuConfig>("config", [](const nlohmann::json& v) { return read_menu_config(v); });
  if (!config) return inv.resolver.reject(config.error());
  if (auto st = ::update_native_menu(*inv.app, *config); !st) return inv.resolver.reject(st.error());
  inv.resolver.resolve_null();
}

// The menus follow the desktop's theme here; the command only checks its argument.
void set_native_menu_theme(framework::IpcInvocation&& inv) {
  const framework::ArgReader args(inv);
  if (auto dark = args.boolean("dark"); !dark) return inv.resolver.reject(dark.error());
  inv.resolver.resolve_null();
}

}  // namespace ipc
