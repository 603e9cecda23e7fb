#pragma once
// What computer use can do on this desktop, in place of the system's privacy switches (X11
// has none): operating other applications needs the accessibility bus and XTest, taking
// pictures of covered windows needs Composite. Without a display, or in a Wayland session,
// neither is possible. The settings panes are the desktop's accessibility and privacy pages.
//
// Thread-safety: any thread; the queries open a short X connection and ask the session bus
// (a few seconds at most), so call them off the main thread where that matters.

#include <string>
#include <string_view>

#include "base/result.h"

namespace platform::desktop_permissions {

struct Permissions {
  bool supported = false;         // an X11 display to work on
  bool accessibility = false;     // the accessibility bus answers and the server has XTest
  bool screen_recording = false;  // the server has Composite
};

// `display_name` empty: no display.
[[nodiscard]] Permissions query(const std::string& display_name);
// Whether this is a Wayland session (WAYLAND_DISPLAY or XDG_SESSION_TYPE=wayland).
[[nodiscard]] bool wayland_session();

// One line of what the capture path finds, for the diagnostic log: "Composite ok (0.4)" or
// "Composite missing", "; ", then "MIT-SHM ok" or "MIT-SHM missing"; "no display" without one.
[[nodiscard]] std::string attempt_screen_capture(const std::string& display_name);

enum class Pane { kAccessibility, kPrivacy };
// Starts `gnome-control-center universal-access` or `… privacy`, detached (not waited for);
// fails with the system's error text when it cannot be started.
[[nodiscard]] base::Status open_settings_pane(Pane pane);

}  // namespace platform::desktop_permissions
