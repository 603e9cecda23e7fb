// Where the quick input is placed, and what submitting and hiding it do.
#include "shell_ui/quick_input.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "framework/app.h"
#include "support/fake_backend.h"

namespace {

TEST(QuickInputPlacement, Table) {
  struct Case {
    const char* name;
    int mx, my, mw, mh;
    double scale;
    std::optional<PhysicalSize> window;
    PhysicalPoint expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The window is centred across the monitor and sits 100 pixels times the scale above its bottom
  // edge. In the second row x is (2880 - 1200) / 2 = 840 and y is 1800 - 264 - 200 = 1336. The
  // 600×80 used without a size is not scaled. At 1.255 the gap of 125.5 counts as 125, which gives
  // 875, and a scale that is no number leaves no gap: 1080 - 80 = 1000.
  const std::vector<Case> cases{
      {"1920×1200 at scale 1, 600×132", 0, 0, 1920, 1200, 1, PhysicalSize{600, 132}, {660, 968}},
      {"2880×1800 at scale 2", 0, 0, 2880, 1800, 2, PhysicalSize{1200, 264}, {840, 1336}},
      {"no size: 600×80", 0, 0, 2880, 1800, 2, std::nullopt, {1140, 1520}},
      {"monitor right of another", 1920, 0, 1920, 1080, 1, PhysicalSize{600, 80}, {2580, 900}},
      {"half a pixel rounds toward zero", 0, 0, 1921, 1080, 1, PhysicalSize{600, 80}, {660, 900}},
      {"wider than the monitor", 0, 0, 800, 600, 1, PhysicalSize{1001, 80}, {-100, 420}},
      {"fractional scale drops the fraction", 0, 0, 1920, 1080, 1.255, PhysicalSize{600, 80}, {660, 875}},
      {"scale that is no number", 0, 0, 1920, 1080, nan, PhysicalSize{600, 80}, {660, 1000}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quick_input_position(c.mx, c.my, c.mw, c.mh, c.scale, c.window), c.expected) << c.name;
  }
}

// A 2880×1800 primary monitor at scale 2 beside a second one; the window's frame size.
class Screen : public test_support::FakeBackend {
 public:
  Screen() : FakeBackend({"main", "quick-input"}) {}
  // While this is empty, window_details() leaves the frame at its default, which stands for a
  // window whose size is not known.
  std::optional<framework::ScreenRect> outer;

  std::vector<framework::MonitorDetails> monitors() const override {
    framework::MonitorDetails primary, other;
    primary.rect = {0, 0, 2880, 1800};
    primary.scale_factor = 2;
    other.rect = {2880, 0, 1920, 1080};
    return {primary, other};
  }
  base::Result<framework::WindowDetails> window_details(std::string_view label) const override {
    framework::WindowDetails d;
    d.label = std::string(label);
    d.scale_factor = 2;
    if (outer) d.outer = *outer;
    return d;
  }
  base::Status restore_window(std::string_view label, const framework::WindowRestore& r) override {
    // Only a restore that carries a position leaves an entry, with the coordinates exactly as they
    // were passed in.
    if (r.position)
      record("move " + std::string(label) + " " + std::to_string(r.position->x) + "," + std::to_string(r.position->y));
    return {};
  }
};

TEST(QuickInput, ShowMovesToThePrimaryMonitorThenShowsAndFocuses) {
  Screen screen;
  framework::App app{framework::AppPaths{}, &screen};
  screen.outer = framework::ScreenRect{0, 0, 1200, 264};
  show_quick_input(app);
  // (840, 1336) physical is (420, 668) in the window system's logical pixels.
  EXPECT_EQ(screen.effects(),
            (std::vector<std::string>{"move quick-input 420,668", "show quick-input", "focus quick-input"}));
  screen.clear();
  // Without a frame size the placement falls back to 600×80: (1140, 1520) physical, halved by the
  // scale of 2 to (570, 760).
  screen.outer.reset();
  show_quick_input(app);
  EXPECT_EQ(screen.effects().front(), "move quick-input 570,760");
}

}  // namespace
