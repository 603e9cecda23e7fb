/*
 * Shows, hides and resizes the overlay window and tracks whether it is showing or when it was
 * hidden. Showing and changing the height both go through resize, which sets the size and then
 * leaves the position to the placement code. Hiding and height changes first pick up a drag by the
 * user, so the window comes back where it was put.
 */
#include "voice/dictation_overlay.h"

#include <algorithm>

#include "base/clock.h"
#include "voice/dictation_activity.h"
#include "voice/dictation_placement.h"
#include "voice/frontmost_app.h"

bool DictationOverlayState::owns_activation() {
  if (showing.load()) return true;
  const auto at = hidden_at.with_lock([](auto& t) { return t; });
  // The limit itself is outside: 1,499 ms after hiding answers true, 1,500 ms false. An overlay
  // that was never hidden answers false.
  return at && base::clock().steady_now() - *at < kActivationAfterHide;
}

namespace voice {
namespace {

// The size set, then the window placed on `monitor`, else the one it is on, else the primary.
void resize(framework::App& app, std::optional<framework::MonitorDetails> monitor, double height) {
  auto* placement = app.state<voice::DictationPlacement>();
  // A request for 50 becomes 72, and one for 900 becomes 420.
  height = std::clamp(height, kMinHeight, kMaxHeight);
  // No given monitor means a height change in place. The drag has to be read before place() moves
  // the window and overwrites the last placement, or the user's spot would be lost.
  if (!monitor && placement) voice::remember_drag(app, *placement, kWindow);
  framework::WindowRestore size;
  size.size = framework::WindowPlacement{0, 0, int(kWidth), int(height)};
  (void)app.backend().restore_window(kWindow, size);
  if (!monitor) monitor = voice::monitor_of(app.backend(), kWindow);
  if (!monitor) {
    auto all = app.backend().monitors();
    if (!all.empty()) monitor = all.front();
  }
  if (!monitor || !placement) return;
  voice::place(app, *placement, kWindow, *monitor, kWidth, height, kBottomMargin);
}

}  // namespace

std::optional<framework::MonitorDetails> pointer_monitor(const framework::Backend& backend) {
  const auto all = backend.monitors();  // the primary one first
  if (all.empty()) return std::nullopt;
  const auto& primary = all.front();
  auto at = backend.cursor_position();
  if (!at) return primary;
  const double scale = primary.scale_factor > 0 ? primary.scale_factor : 1;
  const double x = at->x / scale, y = at->y / scale;
  for (const auto& m : all) {
    const double s = m.scale_factor > 0 ? m.scale_factor : 1;
    const double left = m.rect.x / s, top = m.rect.y / s;
    // Left and top edges count, right and bottom ones do not, so a pointer on a shared border
    // matches one screen: x = 1920 is outside a screen spanning 0 to 1920 and inside its
    // right-hand neighbour.
    if (left <= x && x < left + m.rect.width / s && top <= y && y < top + m.rect.height / s) return m;
  }
  return primary;
}

void show(framework::App& app) {
  if (auto* activity = app.state<voice::DictationActivity>())
    activity->token.with_lock([](auto& token) {
      if (!token) token.emplace();
    });
  if (!app.window(kWindow)) return;
  resize(app, pointer_monitor(app.backend()), kShownHeight);
  // The window is declared above the others and never takes the focus.
  (void)app.show_window(kWindow);
  if (auto* state = app.state<DictationOverlayState>()) state->showing.exchange(true);
}

void hide(framework::App& app) {
  if (auto* activity = app.state<voice::DictationActivity>())
    activity->token.with_lock([](auto& token) { token.reset(); });
  // Forgotten before remember_drag, whose closing restore then finds no target and moves no focus
  // while the overlay is going away.
  voice::forget_frontmost_app();
  if (app.window(kWindow)) {
    if (auto* placement = app.state<voice::DictationPlacement>()) (void)voice::remember_drag(app, *placement, kWindow);
    (void)app.hide_window(kWindow);
  }
  if (auto* state = app.state<DictationOverlayState>()) {
    state->showing.exchange(false);
    state->hidden_at.with_lock([](auto& t) { t = base::clock().steady_now(); });
  }
  // Hiding the whole application would hide nothing more on X11: its other windows are
  // already hidden when none is visible.
}

void set_height(framework::App& app, double height) {
  if (app.window(kWindow)) resize(app, std::nullopt, height);
}

}  // namespace voice
