// What computer use can do on this desktop.
#include "platform/desktop_permissions/desktop_permissions.h"

namespace platform::desktop_permissions {

Permissions query(const std::string&) { return {}; }
bool wayland_session() { return false; }
std::string attempt_screen_capture(const std::string&) { return "no display"; }
base::Status open_settings_pane(Pane) { return base::fail("not available"); }

}  // namespace platform::desktop_permissions
