#pragma once
// The plugins menu, tray and image. Menus, menu items, trays and images are resources by
// id (`rid`, closed by "plugin:resources|close"). Choosing an item of any of these menus
// sends "menu-event" with the item's id (a JSON string) to every window; the predefined
// "quit" asks the application to exit with status 0.
//
// menu (kinds "Menu", "Submenu", "MenuItem", "Check", "Icon", "Predefined"):
//   new {kind, id?, text?, enabled?, checked?, accelerator?, icon? (image rid), item? (predefined
//       name: "separator", "copy", "cut", "paste", "select_all", "undo", "redo", "minimize",
//       "maximize", "fullscreen", "hide", "close_window", "quit", "about", "services",
//       "hide_others", "show_all"), items? [rid…]} → [rid, id]   (an id is made when none is given)
//   create_default {} → [rid, id]
//   append / prepend {rid, items: [rid…]} · insert {rid, items, position}
//   remove {rid, item: rid} · remove_at {rid, position} → [rid, id, kind] | null
//   items {rid} → [[rid, id, kind]…] · get {rid, id} → [rid, id, kind] | null (depth first)
//   popup {rid, label?, position? {x, y}}: in the window `label` (absent or empty: the caller's),
//       at the position in logical pixels, else at the pointer
//   set_as_window_menu {rid, label?} → the window's previous menu [rid, id] | null
//   set_as_app_menu, set_as_help_menu_for_nsapp, set_as_windows_menu_for_nsapp → null (macOS)
//   text / set_text {rid, text} · is_enabled / set_enabled {rid, enabled}
//   set_accelerator {rid, accelerator: text | null} · is_checked / set_checked {rid, checked}
//   set_icon {rid, icon: image rid | null}
//   An entry (an item rid) may also be given as [rid, kind].
// tray:
//   new {id?, icon? (image rid), menu? (menu rid), tooltip?, title?, tempDirPath?,
//        iconAsTemplate?, showMenuOnLeftClick?} → [rid, id]
//   get_by_id {id} → rid | null · remove_by_id {id}
//   set_icon {rid, icon: rid | null} · set_menu {rid, menu: rid | null}
//   set_tooltip {rid, tooltip: text | null} · set_title {rid, title: text | null}
//   set_visible {rid, visible} · set_temp_dir_path {rid, path: text | null} (inside the app's
//   runtime or cache folder) · set_icon_as_template {rid, asTemplate}
//   set_icon_with_as_template {rid, icon, asTemplate} · set_show_menu_on_left_click {rid, onLeft}
//   showMenuOnLeftClick (default true) is the item's ItemIsMenu; hosts colour icons by their own
//   rules, so the template switches change nothing.
// image:
//   new {rgba: [bytes], width, height} → rid · from_bytes {bytes: [bytes]} → rid
//   from_path {path} → rid (PNG, JPEG or ICO; only files inside the app's data or cache folder)
//   rgba {rid} → the raw RGBA bytes · size {rid} → {width, height}
//
// Thread-safety: menus and trays are used on the main thread only (every handler here runs
// there); images (image_resource.h, shared with the clipboard) are immutable once made.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"
#include "framework/plugins/internal/image_resource.h"
#include "framework/plugins/internal/resources.h"
#include "platform/menu/menu.h"
#include "platform/tray/tray.h"

namespace framework {
class App;
}

namespace framework::plugins {

inline constexpr std::string_view kMenuEvent = "menu-event";

class MenuResource final : public Resource {
 public:
  explicit MenuResource(std::shared_ptr<platform::menu::Node> node) : node_(std::move(node)) {}
  const std::shared_ptr<platform::menu::Node>& node() const { return node_; }
  void on_close() override;

 private:
  std::shared_ptr<platform::menu::Node> node_;
};

// A tray icon the program makes for itself, kept by the tray plugin under its id like a page's
// (`get_by_id` finds it); its menu's choices reach `on_menu` only, never "menu-event".
struct NativeTray {
  std::string id;
  std::shared_ptr<platform::menu::Node> menu;
  platform::menu::Activate on_menu;
  bool menu_on_left_click = true;
  std::optional<platform::menu::Rgba> icon;
  platform::tray::OnIconEvent on_icon_event;
};
[[nodiscard]] base::Status build_tray_icon(App& app, NativeTray tray);
// Gives the tray `id` a new menu and handler; fails when there is no such tray.
[[nodiscard]] base::Status set_tray_menu(std::string_view id, std::shared_ptr<platform::menu::Node> menu,
                                         platform::menu::Activate on_menu);

// PNG, JPEG or ICO bytes as RGBA.
[[nodiscard]] base::Result<platform::menu::Rgba> decode_image(std::span<const std::uint8_t> bytes);

}  // namespace framework::plugins
