#pragma once
// Where the dictation overlay goes: centred near the bottom of a screen, or where the user last
// dragged it on that screen. The spots are kept per screen (name and logical size) in
// "dictation-overlay-position.json" in the configuration folder.
//
// Thread-safety: the state guards its own data; place and remember_drag use the window
// operations and run on the main thread.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "framework/app.h"

namespace voice {

// In logical points relative to the screen's logical origin.
struct Anchor {
  double center_x = 0;
  double bottom = 0;
  friend bool operator==(const Anchor&, const Anchor&) = default;
};
using Anchors = std::map<std::string, Anchor>;

struct Point {
  double x = 0, y = 0;
};

struct DictationPlacement {
  base::Guarded<std::optional<Anchors>> anchors;  // nullopt until loaded
  base::Guarded<std::optional<Point>> last_placed;
};

inline constexpr std::string_view kAnchorsFile = "dictation-overlay-position.json";

// "{name or screen}@{logical width}x{logical height}", rounded half away from zero.
[[nodiscard]] std::string screen_key(const framework::MonitorDetails& monitor);
// Empty without a configuration folder.
[[nodiscard]] std::filesystem::path anchors_path(const framework::AppPaths& paths);
// Every failure gives an empty map.
[[nodiscard]] Anchors parse_anchors(std::string_view text);
[[nodiscard]] std::string anchors_json(const Anchors& anchors);
[[nodiscard]] Anchors load_anchors(const framework::AppPaths& paths);
void save_anchors(const framework::AppPaths& paths, const Anchors& anchors);

// The logical top-left corner of a w × h window on `monitor` with `margin` below it, or at the
// anchor (kept wholly on the screen).
[[nodiscard]] Point position_on(const framework::MonitorDetails& monitor, std::optional<Anchor> anchor, double w,
                                double h, double margin);

// Moves the window `label` on `monitor` and notes where.
void place(framework::App& app, DictationPlacement& placement, std::string_view label,
           const framework::MonitorDetails& monitor, double width, double height, double margin);
// A move of more than 2 points since the last placement is stored as the screen's anchor.
// Answers whether it stored one.
bool remember_drag(framework::App& app, DictationPlacement& placement, std::string_view label);

// The monitor the window lies on most; none when it lies on none or cannot be read.
[[nodiscard]] std::optional<framework::MonitorDetails> monitor_of(const framework::Backend& backend,
                                                                  std::string_view label);

}  // namespace voice
