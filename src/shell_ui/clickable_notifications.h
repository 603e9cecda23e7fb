#pragma once
// Desktop notifications that lead back: each carries a click target (any JSON value) that
// stays in this process by the service's id. A click on the body or on the action button
// closes the notification, sends the target to every window as
// "desktop-notification-clicked" and brings the main window forward. The service's signals
// reach every client, so only ids posted by this process count; an entry also leaves when
// the notification is closed, and at most 256 are kept (the oldest go first).
//
// Thread-safety: all functions may be called from any thread. Each application has its own
// centre (`NotificationCenter`, a managed state): its bus thread is started on the app's first
// notification and stopped and joined at that application's exit.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/guarded.h"

namespace framework {
class App;
}

namespace shell_ui {

inline constexpr std::string_view kDefaultActionLabel = "Öffnen";
inline constexpr std::size_t kMaxKeptTargets = 256;

class Center;

// The application's centre, made on its first notification; without it nothing is delivered.
class NotificationCenter {
 public:
  base::Guarded<std::shared_ptr<Center>> cell;
};

// Called with whether the service took the notification.
using Delivered = std::function<void(bool delivered)>;

// Fills in the defaults (a blank label is "Öffnen", sound on) and delivers.
void notify_clickable(framework::App& app, std::string title, std::string body, const nlohmann::json& target,
                      const std::optional<std::string>& action_label, std::optional<bool> sound, Delivered done);

void deliver(framework::App& app, std::string title, std::string body, std::string target_json,
             std::string action_label, bool sound, Delivered done);

// A plain notification (no target, no actions); `done` gets the failure text or nothing.
void show_plain(framework::App& app, std::string title, std::string body,
                std::function<void(std::optional<std::string> failure)> done);

// A click, on the main thread: emits the event with `target` and focuses the main window,
// behind the barrier "notification-click".
void on_click(framework::App& app, const nlohmann::json& target);

}  // namespace shell_ui
