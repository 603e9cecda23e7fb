/*
 * Reads which application has the focus and can give the focus back to it later.
 * frontmost_app_info takes the reading and, as a side effect, stores a target: one of this
 * program's windows by label, or another process by pid. restore_frontmost_app acts on that target
 * and forget_frontmost_app clears it, all through one guarded slot. A reading therefore has to
 * come before a restore for it to have any effect.
 */
#include "voice/frontmost_app.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "base/guarded.h"
#include "base/json_string.h"
#include "platform/desktop_apps/desktop_apps.h"
#include "voice/internal/desktop_link.h"

namespace voice {
namespace {

constexpr std::string_view kOverlay = "dictation";
// Activation runs on the main thread: a manager that does not follow must not hold it long.
constexpr std::chrono::milliseconds kActivateWait{300};

base::Guarded<std::optional<Target>>& last_target() {
  static base::Guarded<std::optional<Target>> slot;
  return slot;
}

std::string json_or_null(const std::optional<std::string>& text) {
  return text ? base::json_string(*text) : std::string("null");
}

std::optional<Target> own_target(framework::App& app) {
  for (const auto& w : app.windows()) {
    // The overlay is passed over, so it never becomes the window that gets the focus back.
    if (w.label == kOverlay) continue;
    auto details = app.backend().window_details(w.label);
    if (!details) continue;
    if (details->visible && details->focused) return OwnWindow{w.label};
  }
  return std::nullopt;
}

}  // namespace

std::string FrontmostApp::json() const {
  // A missing part becomes a bare null, as in {"name":"Editor","bundleId":null}.
  return "{\"name\":" + json_or_null(name) + ",\"bundleId\":" + json_or_null(bundle_id) + "}";
}

FrontmostApp frontmost_app_info(framework::App& app) {
  FrontmostApp reading;
  std::optional<Target> target;
  if (auto desktop = voice::desktop()) {
    const auto pid = desktop->frontmost_pid();
    if (pid && *pid > 0) {
      if (auto apps = desktop->running_apps()) {
        auto it = std::ranges::find_if(*apps, [&](const auto& a) { return a.pid == *pid; });
        if (it != apps->end()) {
          if (!it->name.empty()) reading.name = it->name;
          if (!it->bundle_id.empty()) reading.bundle_id = it->bundle_id;
        }
      }
      // For this program the fixed name and id replace what the list gave.
      if (*pid == ::getpid()) {
        reading.name = platform::desktop_apps::kOwnName;
        reading.bundle_id = platform::desktop_apps::kOwnBundleId;
        target = own_target(app);
      } else {
        // Set even if the process was not in the list, as restoring needs only its pid.
        target = OtherApp{*pid};
      }
    }
  }
  // Stored even when nothing was found, so a target from an earlier reading does not linger.
  last_target().with_lock([&](std::optional<Target>& slot) { slot = std::move(target); });
  return reading;
}

void restore_frontmost_app(framework::App& app) {
  // Works on a copy, so the slot is not locked during the window calls below.
  const auto target = current_target();
  if (!target) return;
  if (const auto* own = std::get_if<OwnWindow>(&*target)) {
    // The window may have closed since the reading; then nothing is focused.
    if (app.window(own->label)) (void)app.focus_window(own->label);
    return;
  }
  auto desktop = voice::desktop();
  if (!desktop) return;
  auto windows = desktop->windows_of(std::get<OtherApp>(*target).pid);
  if (!windows) return;
  // Takes the first window on screen in the order given; without one the focus stays where it is.
  auto shown = std::ranges::find_if(*windows, [](const auto& w) { return w.on_screen; });
  if (shown == windows->end()) return;
  (void)desktop->activate(shown->id, kActivateWait);
}

void forget_frontmost_app() {
  last_target().with_lock([](std::optional<Target>& slot) { slot.reset(); });
}

std::optional<Target> current_target() {
  return last_target().with_lock([](std::optional<Target>& slot) { return slot; });
}

}  // namespace voice
