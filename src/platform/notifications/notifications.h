#pragma once
// Desktop notifications through the freedesktop notification service
// (org.freedesktop.Notifications on the session bus, over GDBus).
//
// Thread-safety: every function may be called from any thread; each one blocks on the bus
// (a few seconds at most), so call them off the main thread.

#include <cstdint>
#include <string>

#include "base/result.h"

namespace platform::notifications {

struct Notification {
  std::string app_name;
  std::string title;
  std::string body;
  // A themed icon name, an absolute file path or a file: URI; empty for none.
  std::string icon;
};

// The id the service gave the notification; an error text when there is no session bus or
// no notification service, or the service refused it.
[[nodiscard]] base::Result<std::uint32_t> notify(const Notification& notification);

// Whether a notification service answers on the session bus.
[[nodiscard]] bool service_available();

}  // namespace platform::notifications
