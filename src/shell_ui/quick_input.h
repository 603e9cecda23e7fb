#pragma once
// The quick-input window ("quick-input"): placed centred near the bottom of the primary
// monitor and shown with the focus; its front end hands the typed text back, which goes to
// the main window's page as "quick-submit" while main comes forward and quick input hides.
//
// Thread-safety: main thread (the window operations are the framework's); the placement is pure.

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace framework {
class App;
}

inline constexpr std::string_view kQuickInputWindow = "quick-input";
// Texts longer than this are refused: nothing is sent and the window stays.
inline constexpr std::size_t kMaxQuickInputBytes = 65536;

struct PhysicalPoint {
  int x = 0, y = 0;
  friend bool operator==(const PhysicalPoint&, const PhysicalPoint&) = default;
};
struct PhysicalSize {
  int width = 0, height = 0;
};

// Centred horizontally on the monitor, the window's lower edge 100 points above the
// monitor's; all in physical pixels. No readable size counts as 600 × 80.
[[nodiscard]] PhysicalPoint quick_input_position(int monitor_x, int monitor_y, int monitor_width, int monitor_height,
                                                 double scale, std::optional<PhysicalSize> window);

// Places, shows and focuses the window; every failure is ignored.
void show_quick_input(framework::App& app);
void hide_quick_input(framework::App& app);
// Fails only for a text over kMaxQuickInputBytes.
[[nodiscard]] base::Status submit_quick_input(framework::App& app, std::string_view text);
