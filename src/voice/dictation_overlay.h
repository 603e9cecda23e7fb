#pragma once
// The dictation overlay window ("dictation"): shown on the screen under the pointer without
// taking the focus, resized by the front end, and owning the application's activation while it
// shows and for 1,500 ms after it hid (a reopen then leaves the main window where it is).
//
// Thread-safety: the state guards its own data; the commands run on the main thread.

#include <atomic>
#include <chrono>
#include <optional>

#include "base/guarded.h"
#include "framework/app.h"

struct DictationOverlayState {
  static constexpr std::chrono::milliseconds kActivationAfterHide{1'500};

  std::atomic<bool> showing{false};
  base::Guarded<std::optional<std::chrono::steady_clock::time_point>> hidden_at;

  [[nodiscard]] bool owns_activation();
};

namespace voice {

inline constexpr std::string_view kWindow = "dictation";
inline constexpr double kWidth = 320;
inline constexpr double kShownHeight = 104;
inline constexpr double kMinHeight = 72;
inline constexpr double kMaxHeight = 420;
inline constexpr double kBottomMargin = 160;

void show(framework::App& app);
void hide(framework::App& app);
void set_height(framework::App& app, double height);

// The monitor whose logical rectangle holds the pointer, else the primary one (the first).
[[nodiscard]] std::optional<framework::MonitorDetails> pointer_monitor(const framework::Backend& backend);

}  // namespace voice
