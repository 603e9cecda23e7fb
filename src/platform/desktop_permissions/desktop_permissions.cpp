// What computer use can do here: X11 has no privacy switches, so the answers are whether the
// pieces it needs are there. In a Wayland session the X server only serves X programs, whose
// pictures and input would miss every native window, so nothing is offered.
#include "platform/desktop_permissions/desktop_permissions.h"

#include <xcb/composite.h>
#include <xcb/shm.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <string>

#include "platform/accessibility/accessibility.h"
#include "platform/process/spawn.h"
#include "platform/xcb/internal/xcb_connection.h"

namespace platform::desktop_permissions {
namespace {

bool present(xcb::Connection& x, xcb_extension_t* extension) {
  const auto* data = xcb_get_extension_data(x.get(), extension);
  return data && data->present;
}

}  // namespace

bool wayland_session() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return (wayland && *wayland) || (type && std::string_view(type) == "wayland");
}

Permissions query(const std::string& display_name) {
  Permissions out;
  if (display_name.empty() || wayland_session()) return out;
  auto x = xcb::Connection::open(display_name);
  if (!x) return out;
  out.supported = true;
  out.screen_recording = present(**x, &xcb_composite_id);
  out.accessibility = present(**x, &xcb_test_id) && accessibility::probe(accessibility::Enable::kNo);
  return out;
}

std::string attempt_screen_capture(const std::string& display_name) {
  if (display_name.empty()) return "no display";
  auto x = xcb::Connection::open(display_name);
  if (!x) return x.error();
  std::string out;
  if (present(**x, &xcb_composite_id)) {
    xcb::Reply<xcb_composite_query_version_reply_t> v(
        xcb_composite_query_version_reply((*x)->get(), xcb_composite_query_version((*x)->get(), 0, 4), nullptr));
    out = v ? "Composite ok (" + std::to_string(v->major_version) + "." + std::to_string(v->minor_version) + ")"
            : "Composite missing";
  } else {
    out = "Composite missing";
  }
  out += present(**x, &xcb_shm_id) ? "; MIT-SHM ok" : "; MIT-SHM missing";
  return out;
}

base::Status open_settings_pane(Pane pane) {
  process::SpawnOptions options;
  options.program = "gnome-control-center";
  options.args = {pane == Pane::kAccessibility ? "universal-access" : "privacy"};
  options.env = process::Environment::inherit();
  auto started = process::spawn_detached(std::move(options));
  if (!started) return base::fail(started.error().text());
  return {};
}

}  // namespace platform::desktop_permissions
