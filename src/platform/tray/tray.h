#pragma once
// A status-area icon: our own StatusNotifierItem on the session bus, its menu exported through
// libdbusmenu-glib from a menu tree, registered with the StatusNotifierWatcher; where no watcher
// runs (or it refuses the item) a GtkStatusIcon stands in until one appears. The icon is handed
// to the host as a PNG file in a private 0700 folder made for the icon alone.
//
// A host's Activate (its left click, reported once the button is up) reaches the click handler
// unless the menu opens on a left click (`ItemIsMenu`). An item has no tooltip of its own, so the
// tooltip is the item's Title, which hosts show on hover; the title is the label beside the icon.
//
// Thread-safety: main thread only. The item lives on the main loop (libdbusmenu-glib schedules
// its work there) and every bus call it makes is asynchronous, so nothing here waits on the bus.
// Needs an open display (the stand-in and the menus are GTK's).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/menu/menu.h"

namespace platform::tray {

// What happened to the icon itself (not to its menu).
enum class IconEvent {
  LeftClickUp,  // a left click, reported at its release
  Other         // middle click, double click, and whatever else a host reports
};
using OnIconEvent = std::function<void(IconEvent)>;

class TrayIcon {
 public:
  // `bus_id` names the item on the bus; the icon folder is made under `icon_parent`, which
  // must be ours (it is made 0700 when missing).
  [[nodiscard]] static base::Result<std::unique_ptr<TrayIcon>> create(std::string bus_id,
                                                                      const std::filesystem::path& icon_parent);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // nullopt: no icon.
  [[nodiscard]] base::Status set_icon(const std::optional<menu::Rgba>& icon);
  // Moves the icon files under another parent folder (same rules as `create`).
  [[nodiscard]] base::Status set_icon_parent(const std::filesystem::path& icon_parent);
  // nullptr: an empty menu (the host needs one to show the item). Choices reach `on_activate`
  // behind the panic barrier "tray-menu".
  void set_menu(std::shared_ptr<menu::Node> menu, menu::Activate on_activate);
  // On (the default): a left click opens the menu and the click handler hears nothing of it.
  void set_menu_on_left_click(bool on);
  void set_on_icon_event(OnIconEvent handler);
  void set_title(const std::optional<std::string>& title);
  void set_tooltip(const std::optional<std::string>& tooltip);
  void set_visible(bool visible);

  const std::filesystem::path& icon_folder() const { return folder_; }

 private:
  TrayIcon() = default;
  struct Native;
  std::unique_ptr<Native> native_;
  std::filesystem::path folder_;
  std::optional<menu::Rgba> icon_;
  unsigned serial_ = 0;
};

// A private folder under `parent` for files handed to other programs: `parent` is made 0700
// when missing and must then be a real folder owned by us, writable by nobody else.
[[nodiscard]] base::Result<std::filesystem::path> make_private_folder(const std::filesystem::path& parent,
                                                                      std::string_view prefix);

}  // namespace platform::tray
