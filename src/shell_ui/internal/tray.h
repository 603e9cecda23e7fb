#pragma once
// The tray: an icon with the id "main-tray" for as long as the program runs, a left click on it
// opens the quick input, its menu opens the main window, starts a conversation, opens the quick
// input or quits. Only its menu ever changes (`update_native_menu` gives it new captions).
//
// Thread-safety: main thread only (the icon and its menus are GTK's and the bus's main loop);
// building the menu tree is pure.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/result.h"
#include "platform/menu/menu.h"
#include "platform/tray/tray.h"
#include "shell_ui/internal/menu_config.h"

namespace framework {
class App;
}

inline constexpr std::string_view kTrayId = "main-tray";

// The built-in PNG.
extern const std::span<const std::uint8_t> kTrayImagePng;

// "tray-open", "new-chat", "tray-quick-input", a separator, "tray-quit", with the captions.
[[nodiscard]] base::Result<std::shared_ptr<platform::menu::Node>> build_tray_menu(framework::App& app,
                                                                                  const MenuLabels& labels);

// Makes the icon with `image_png` as its image (an image that does not decode is reported on
// standard error and the icon goes without one) and hands it to the framework.
[[nodiscard]] base::Status build_tray(framework::App& app, const MenuLabels& labels,
                                      std::span<const std::uint8_t> image_png = kTrayImagePng);

// Gives the existing tray a menu with these captions; no tray: nothing to do.
[[nodiscard]] base::Status update_tray_menu(framework::App& app, const MenuLabels& labels);

// What a choice in the tray menu does; other ids emit "menu-navigate" with the id.
void handle_tray_choice(framework::App& app, std::string_view id);

// The handlers the icon calls, behind the barriers "tray-menu" and "tray-icon".
[[nodiscard]] platform::menu::Activate tray_menu_handler(framework::App& app);
[[nodiscard]] platform::tray::OnIconEvent tray_icon_handler(framework::App& app);
