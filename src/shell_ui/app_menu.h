#pragma once
// The application menu: built as a menu tree from the captions and the configuration, put
// above the main window's content, and rebuilt together with the tray menu on the front
// end's request. A choice of a custom item becomes "menu-navigate" with the item's id, except
// "hide-window", which hides the main window natively.
//
// Thread-safety: main thread only (the menus are GTK's); building the tree is pure.

#include <memory>
#include <string_view>

#include "base/result.h"
#include "platform/menu/menu.h"
#include "shell_ui/internal/menu_config.h"

namespace framework {
class App;
}

// A custom item with its accelerator chosen from the configuration.
[[nodiscard]] std::shared_ptr<platform::menu::Node> menu_item(const MenuConfig& config, std::string_view id,
                                                              std::string_view caption,
                                                              std::string_view default_accelerator);

// The whole menu bar (seven submenus); nothing is installed.
[[nodiscard]] base::Result<std::shared_ptr<platform::menu::Node>> build_menu(framework::App& app,
                                                                             const MenuLabels& labels,
                                                                             const MenuConfig& config);

// Installs `menu` as the main window's menu bar, with the choice handler below.
[[nodiscard]] base::Status install_app_menu(framework::App& app, std::shared_ptr<platform::menu::Node> menu);

// Replaces the application menu, then the tray's menu when the tray exists.
[[nodiscard]] base::Status update_native_menu(framework::App& app, const MenuConfig& config);

// The reaction to a choice in the application menu; ids of no custom item do nothing.
void handle_menu_choice(framework::App& app, std::string_view id);

// The handler the rendered menu calls, behind the barrier "app-menu": the standard Quit
// ends the program, other standard items have acted natively already.
[[nodiscard]] platform::menu::Activate app_menu_handler(framework::App& app);
