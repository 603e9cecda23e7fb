#pragma once
// A status-area icon: a StatusNotifierItem on the session bus (libayatana-appindicator),
// with a menu rendered from a menu tree. Its icon is handed to the host as a PNG file in a
// private 0700 folder made for the icon alone.
//
// What the protocol does not carry here: the host shows the menu on a click (there is no
// click event of its own), and an item has no tooltip of its own, so the tooltip is the
// item's Title, which hosts show on hover; the title is the label beside the icon.
//
// Thread-safety: main thread only; needs an open display (menus are GTK widgets).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/menu/menu.h"

namespace platform::tray {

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
  // nullptr: an empty menu (the host needs one to show the item).
  void set_menu(std::shared_ptr<menu::Node> menu, menu::Activate on_activate);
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
