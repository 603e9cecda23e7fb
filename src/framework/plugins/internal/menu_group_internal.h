#pragma once
// What the menu, tray and image plugins share inside the framework. Main thread only.

#include <cstdint>
#include <memory>

#include "base/result.h"
#include "framework/args.h"
#include "platform/menu/menu.h"

namespace framework {
class App;
}

namespace framework::plugins {
class CommandTable;
}

namespace framework::plugins::internal {

// The menu or submenu known by `rid`.
base::Result<std::shared_ptr<platform::menu::Node>> menu_from_rid(std::uint64_t rid);
// The image named by the optional rid argument `key`, as RGBA.
base::Result<std::optional<platform::menu::Rgba>> image_arg(const ArgReader& args, std::string_view key);
// Sends "menu-event" for a chosen item; "quit" asks the application to exit.
platform::menu::Activate activation_handler(App& app);

void register_tray_plugin(CommandTable& table);
void register_image_plugin(CommandTable& table);

}  // namespace framework::plugins::internal
