#pragma once
// The application the user was in when dictation began, read from the window manager, and the
// one target to give the focus back to afterwards: another process, or one of our own windows.
//
// Thread-safety: the target slot is process-wide and locked; reading and restoring use the
// window operations and run on the main thread.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "framework/app.h"

namespace voice {

struct FrontmostApp {
  std::optional<std::string> name;
  std::optional<std::string> bundle_id;
  // {"name":…,"bundleId":…}
  [[nodiscard]] std::string json() const;
};

struct OtherApp {
  std::int32_t pid = 0;
  friend bool operator==(const OtherApp&, const OtherApp&) = default;
};
struct OwnWindow {
  std::string label;
  friend bool operator==(const OwnWindow&, const OwnWindow&) = default;
};
using Target = std::variant<OtherApp, OwnWindow>;

// Reads the app in front and records it as the target (our own visible, focused window other
// than the overlay when it is us; nothing when none qualifies).
[[nodiscard]] FrontmostApp frontmost_app_info(framework::App& app);
// Gives the focus back to the target; nothing when there is none or it has gone.
void restore_frontmost_app(framework::App& app);
void forget_frontmost_app();
[[nodiscard]] std::optional<Target> current_target();

}  // namespace voice
