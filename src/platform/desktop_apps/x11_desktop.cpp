// The running applications from the window manager's client list.
#include "platform/desktop_apps/desktop_apps.h"

namespace platform::desktop_apps {

base::Result<std::shared_ptr<Desktop>> Desktop::open(const std::string&) { return base::fail("no X display"); }

}  // namespace platform::desktop_apps
