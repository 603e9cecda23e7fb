/*
 * Places, shows and hides the quick-input window and passes its text on. show_quick_input measures
 * the monitor and the window, lets quick_input_position compute a spot in physical pixels and
 * divides that by the window's scale. Results of the window calls are dropped, so the window is
 * still shown when it could not be moved. No state is kept between calls.
 */
#include "shell_ui/quick_input.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "shell_ui/main_window.h"

namespace {

constexpr PhysicalSize kFallbackSize{600, 80};

// 100 × scale without its fraction, kept in 32 bits; 0 for a scale that is no number.
std::int32_t bottom_margin(double scale) {
  // A scale of 1.25 gives 125 and 1.333 gives 133. The tests come before the cast because
  // converting NaN or an out-of-range double to an integer is undefined.
  const double m = 100.0 * scale;
  if (std::isnan(m)) return 0;
  if (m >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (m <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(m);
}

}  // namespace

PhysicalPoint quick_input_position(int mx, int my, int mw, int mh, double scale, std::optional<PhysicalSize> window) {
  const auto size = window.value_or(kFallbackSize);
  // In 64 bits, then wrapped as the 32-bit sums would be, so no overflow is undefined.
  const auto wrap = [](std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); };
  // On a 1920 × 1080 monitor at 0,0 with scale 1 and no known size, x is (1920 - 600) / 2 = 660
  // and y is 1080 - (80 + 100) = 900.
  const auto x = wrap(std::int64_t(mx) + (std::int64_t(mw) - size.width) / 2);
  const auto y = wrap(std::int64_t(my) + mh - (std::int64_t(size.height) + bottom_margin(scale)));
  return {x, y};
}

void show_quick_input(framework::App& app) {
  if (!app.window(kQuickInputWindow)) return;
  auto& backend = app.backend();
  const auto monitors = backend.monitors();  // the primary monitor first
  if (!monitors.empty()) {
    const auto& m = monitors.front();
    std::optional<PhysicalSize> size;
    double window_scale = 1;
    if (auto d = backend.window_details(kQuickInputWindow)) {
      // A size with a zero side stays unknown, so the fallback size applies. A scale of 0 must not
      // reach the division below.
      if (d->outer.width > 0 && d->outer.height > 0) size = PhysicalSize{d->outer.width, d->outer.height};
      if (d->scale_factor > 0) window_scale = d->scale_factor;
    }
    const auto at = quick_input_position(m.rect.x, m.rect.y, m.rect.width, m.rect.height, m.scale_factor, size);
    // The window system moves windows in logical pixels.
    framework::WindowRestore move;
    move.position = framework::WindowPlacement{int(at.x / window_scale), int(at.y / window_scale), 0, 0};
    (void)backend.restore_window(kQuickInputWindow, move);
  }
  (void)app.show_window(kQuickInputWindow);
  // Un-minimises and raises it with the focus.
  (void)app.focus_window(kQuickInputWindow);
}

void hide_quick_input(framework::App& app) {
  if (app.window(kQuickInputWindow)) (void)app.hide_window(kQuickInputWindow);
}

base::Status submit_quick_input(framework::App& app, std::string_view text) {
  // The limit counts bytes, not characters: an umlaut in UTF-8 takes two.
  if (text.size() > kMaxQuickInputBytes)
    return base::fail(
        fmt::format("Die Schnelleingabe ist zu lang: {} Bytes, höchstens {}.", text.size(), kMaxQuickInputBytes));
  app.emit("quick-submit",
           nlohmann::json{{"text", std::string(text)}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  focus_main_window(app);
  hide_quick_input(app);
  return {};
}
