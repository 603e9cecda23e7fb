/*
 * Builds the tray icon with its menu and carries out what the user picks there. build_tray
 * installs the icon, the menu and both handlers; update_tray_menu builds a whole new menu from the
 * labels and swaps it in with a fresh handler. Choices travel by item id: handle_tray_choice
 * performs the ones it knows and emits the others as an event. The handlers keep a reference to
 * app, so app must outlive the tray.
 */
#include "shell_ui/internal/tray.h"

#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/panic_barrier.h"
#include "framework/app.h"
#include "framework/plugins/menu_group.h"
#include "shell_ui/main_window.h"
#include "shell_ui/quick_input.h"

namespace {

using platform::menu::Kind;
using platform::menu::Node;
using platform::menu::Predefined;

std::shared_ptr<Node> item(std::string_view id, const std::string& caption) {
  auto node = std::make_shared<Node>();
  node->kind = Kind::Normal;
  node->id = std::string(id);
  node->text = caption;
  return node;
}

}  // namespace

base::Result<std::shared_ptr<Node>> build_tray_menu(framework::App&, const MenuLabels& labels) {
  auto separator = std::make_shared<Node>();
  separator->kind = Kind::Predefined;
  separator->predefined = Predefined::Separator;
  auto menu = std::make_shared<Node>();
  menu->kind = Kind::Menu;
  menu->id = "tray-menu";
  // handle_tray_choice compares these ids, so an item renamed here alone would fall through to its
  // event.
  menu->items = {item("tray-open", labels.tray_open), item("new-chat", labels.new_chat),
                 item("tray-quick-input", labels.tray_quick_input), std::move(separator),
                 item("tray-quit", labels.tray_quit)};
  return menu;
}

base::Status build_tray(framework::App& app, const MenuLabels& labels, std::span<const std::uint8_t> image_png) {
  ASSIGN_OR_RETURN(auto menu, build_tray_menu(app, labels));
  framework::plugins::NativeTray tray;
  tray.id = std::string(kTrayId);
  tray.menu = std::move(menu);
  tray.on_menu = tray_menu_handler(app);
  // The left click is kept from opening the menu because the icon handler uses it for quick input.
  tray.menu_on_left_click = false;
  tray.on_icon_event = tray_icon_handler(app);
  // The application has no window icon of its own to fall back on: the icon goes without.
  if (auto image = framework::plugins::decode_image(image_png)) {
    tray.icon = *std::move(image);
  } else {
    std::fprintf(stderr, "Failed to load tray icon, falling back to app icon: %s\n", image.error().c_str());
  }
  return framework::plugins::build_tray_icon(app, std::move(tray));
}

base::Status update_tray_menu(framework::App& app, const MenuLabels& labels) {
  ASSIGN_OR_RETURN(auto menu, build_tray_menu(app, labels));
  // Without a tray (no display, or its build failed at start-up) there is nothing to update.
  (void)framework::plugins::set_tray_menu(kTrayId, std::move(menu), tray_menu_handler(app));
  return {};
}

void handle_tray_choice(framework::App& app, std::string_view id) {
  if (id == "tray-open") return focus_main_window(app);
  if (id == "tray-quit") return app.request_exit(0);
  if (id == "tray-quick-input") return show_quick_input(app);
  // "new-chat" ends here. The id is sent as a JSON string, so the payload is "new-chat" with its
  // quotes.
  app.emit("menu-navigate", nlohmann::json(std::string(id)).dump());
}

platform::menu::Activate tray_menu_handler(framework::App& app) {
  return
      [&app](const Node& chosen) { base::guard_os_callback("tray-menu", [&] { handle_tray_choice(app, chosen.id); }); };
}

platform::tray::OnIconEvent tray_icon_handler(framework::App& app) {
  return [&app](platform::tray::IconEvent event) {
    base::guard_os_callback("tray-icon", [&] {
      // Acts on the release of the left button alone; other icon events are ignored.
      if (event == platform::tray::IconEvent::LeftClickUp) show_quick_input(app);
    });
  };
}
