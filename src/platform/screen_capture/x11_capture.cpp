// Window pictures through Composite and SHM.
#include "platform/screen_capture/screen_capture.h"

namespace platform::screen_capture {

base::Result<std::shared_ptr<WindowCapturer>> WindowCapturer::open(const std::string&) {
  return base::fail("no X display");
}

base::Result<WindowCapture> capture_window(desktop_apps::Desktop&, WindowCapturer&, accessibility::Accessibility*,
                                           std::int32_t, std::optional<std::uint32_t>, const accessibility::RoleFilter&) {
  return base::fail("Die App hat kein Fenster, das sich aufnehmen lässt.");
}

}  // namespace platform::screen_capture
