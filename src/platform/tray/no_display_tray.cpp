// Without a display there is no tray: no icon is ever made, so its other members never run.
#include "platform/tray/tray.h"

namespace platform::tray {

struct TrayIcon::Native {};

namespace {
std::unexpected<std::string> no_display() { return base::fail("the tray needs a display"); }
}  // namespace

base::Result<std::unique_ptr<TrayIcon>> TrayIcon::create(std::string, const std::filesystem::path&) {
  return no_display();
}

TrayIcon::~TrayIcon() = default;

base::Status TrayIcon::set_icon(const std::optional<menu::Rgba>&) { return no_display(); }

base::Status TrayIcon::set_icon_parent(const std::filesystem::path&) { return no_display(); }

void TrayIcon::set_menu(std::shared_ptr<menu::Node>, menu::Activate) {}
void TrayIcon::set_menu_on_left_click(bool) {}
void TrayIcon::set_on_icon_event(OnIconEvent) {}
void TrayIcon::set_title(const std::optional<std::string>&) {}
void TrayIcon::set_tooltip(const std::optional<std::string>&) {}
void TrayIcon::set_visible(bool) {}

}  // namespace platform::tray
