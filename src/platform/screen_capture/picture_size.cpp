// The picture size of a window: the factor 2 is fixed, whatever the screen's scale.
#include <algorithm>
#include <cmath>

#include "platform/screen_capture/screen_capture.h"

namespace platform::screen_capture {
namespace {

std::uint32_t side(double v) {
  const double r = std::round(v);  // half away from zero
  const double clamped = std::clamp(r, 0.0, 4294967295.0);
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(clamped));
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> picture_size(const Frame& window) {
  const double a = std::max(2 * window.width, 1.0);
  const double b = std::max(2 * window.height, 1.0);
  const double s = std::min(1.0, 1280 / std::max(a, b));
  return {side(a * s), side(b * s)};
}

}  // namespace platform::screen_capture
