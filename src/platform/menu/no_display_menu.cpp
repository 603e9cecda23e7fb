// Menus of a program without a display: nothing renders, so nothing needs refreshing.
#include "platform/menu/menu.h"

namespace platform::menu {
namespace {
base::Status no_display() { return base::fail("menus need a display"); }
}  // namespace

bool available() { return false; }

void refresh(const Node&) {}

base::Status popup(std::shared_ptr<Node>, std::string_view, std::optional<Position>, Activate) { return no_display(); }

base::Status set_window_menu(std::string_view, std::shared_ptr<Node>, Activate) { return no_display(); }

}  // namespace platform::menu
