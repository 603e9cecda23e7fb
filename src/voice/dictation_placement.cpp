/*
 * Works out where the overlay goes on a screen and learns from the user's drags. place looks up
 * the screen's anchor, turns it into a top-left corner, moves the window and notes the spot;
 * remember_drag later compares the window's actual position with that note and stores a new anchor
 * if they differ. The anchors are read from disk on first use, then kept in memory under a lock
 * and written back whole after each drag.
 */
#include "voice/dictation_placement.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/io_error.h"
#include "voice/frontmost_app.h"

namespace voice {
namespace {

constexpr double kDragSlack = 2;
constexpr std::size_t kMaxAnchorsFile = 1 << 20;

struct Logical {
  double x, y, width, height;
};

// A scale factor of zero or less counts as 1, which avoids a division by zero.
Logical logical(const framework::MonitorDetails& m) {
  const double s = m.scale_factor > 0 ? m.scale_factor : 1;
  return {m.rect.x / s, m.rect.y / s, m.rect.width / s, m.rect.height / s};
}

// Call with the slot's lock held, since the reference points into the slot. A failed load stores
// an empty map, so the file is not read again.
Anchors& loaded(const framework::AppPaths& paths, std::optional<Anchors>& slot) {
  if (!slot) slot = load_anchors(paths);
  return *slot;
}

}  // namespace

// The size is part of the key, so one monitor has separate anchors per resolution or scale. A
// 3840x2160 monitor named DP-1 at scale 2 gives "DP-1@1920x1080".
std::string screen_key(const framework::MonitorDetails& monitor) {
  const auto l = logical(monitor);
  // std::llround rounds halves away from zero.
  return fmt::format("{}@{}x{}", monitor.name.empty() ? "screen" : monitor.name, std::llround(l.width),
                     std::llround(l.height));
}

std::filesystem::path anchors_path(const framework::AppPaths& paths) {
  if (paths.config_dir.empty()) return {};
  return paths.config_dir / kAnchorsFile;
}

Anchors parse_anchors(std::string_view text) {
  // With exceptions off, broken JSON yields a discarded value, which the object test below turns
  // away.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return {};
  Anchors out;
  for (const auto& [key, value] : doc.items()) {
    // One malformed entry discards the whole map, including the entries already read.
    if (!value.is_object()) return {};
    auto cx = value.find("center_x");
    auto b = value.find("bottom");
    if (cx == value.end() || b == value.end() || !cx->is_number() || !b->is_number()) return {};
    out[key] = Anchor{cx->get<double>(), b->get<double>()};
  }
  return out;
}

std::string anchors_json(const Anchors& anchors) {
  auto doc = nlohmann::ordered_json::object();
  for (const auto& [key, a] : anchors) doc[key] = {{"center_x", a.center_x}, {"bottom", a.bottom}};
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Anchors load_anchors(const framework::AppPaths& paths) {
  const auto path = anchors_path(paths);
  if (path.empty()) return {};
  auto text = base::read_file(path, kMaxAnchorsFile);
  if (!text) return {};
  return parse_anchors(*text);
}

void save_anchors(const framework::AppPaths& paths, const Anchors& anchors) {
  const auto path = anchors_path(paths);
  if (path.empty()) return;
  std::error_code ec;
  // Errors here and in the write are dropped: the anchor still holds in memory for this run.
  std::filesystem::create_directories(path.parent_path(), ec);
  // Through a temporary, so a crash mid-write never leaves half a file behind.
  (void)base::write_file_atomically(path, anchors_json(anchors), {.mode = 0644});
}

Point position_on(const framework::MonitorDetails& monitor, std::optional<Anchor> anchor, double w, double h,
                  double margin) {
  const auto l = logical(monitor);
  // On a 1920x1080 screen at the origin, a 320x104 window with margin 160 lands at (800, 816).
  if (!anchor) return {l.x + (l.width - w) / 2, l.y + l.height - h - margin};
  double x = l.x + anchor->center_x - w / 2;
  // The anchor fixes the bottom edge, so the window grows upwards: with bottom 920, height 104
  // gives y = 816 and height 200 gives 720.
  double y = l.y + anchor->bottom - h;
  // The lower bound last: a window larger than the screen sits at its left or top edge.
  x = std::max(std::min(x, l.x + l.width - w), l.x);
  y = std::max(std::min(y, l.y + l.height - h), l.y);
  return {x, y};
}

void place(framework::App& app, DictationPlacement& placement, std::string_view label,
           const framework::MonitorDetails& monitor, double width, double height, double margin) {
  const auto key = screen_key(monitor);
  const auto anchor = placement.anchors.with_lock([&](std::optional<Anchors>& slot) -> std::optional<Anchor> {
    auto& all = loaded(app.paths(), slot);
    auto it = all.find(key);
    if (it == all.end()) return std::nullopt;
    return it->second;
  });
  const auto at = position_on(monitor, anchor, width, height, margin);
  framework::WindowRestore move;
  move.position = framework::WindowPlacement{int(std::lround(at.x)), int(std::lround(at.y)), 0, 0};
  (void)app.backend().restore_window(label, move);
  // The unrounded point is kept. Rounding moves the window by at most half a point, well within
  // kDragSlack, so it does not pass for a drag.
  placement.last_placed.with_lock([&](std::optional<Point>& p) { p = at; });
}

std::optional<framework::MonitorDetails> monitor_of(const framework::Backend& backend, std::string_view label) {
  auto details = backend.window_details(label);
  if (!details) return std::nullopt;
  std::optional<framework::MonitorDetails> best;
  long long best_area = 0;
  for (const auto& m : backend.monitors()) {
    const auto& a = details->outer;
    const auto& b = m.rect;
    // The overlap is the smaller right edge minus the larger left edge: a window from 1800 to 2120
    // on a monitor from 0 to 1920 gives 120. Zero or less means they do not meet.
    const long long w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    const long long h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
    // The strict comparison lets the monitor listed first win a tie.
    if (w > 0 && h > 0 && w * h > best_area) best = m, best_area = w * h;
  }
  return best;
}

bool remember_drag(framework::App& app, DictationPlacement& placement, std::string_view label) {
  const auto last = placement.last_placed.with_lock([](std::optional<Point>& p) { return p; });
  if (!last) return false;
  auto details = app.backend().window_details(label);
  if (!details) return false;
  const double scale = details->scale_factor > 0 ? details->scale_factor : 1;
  const Point now{details->outer.x / scale, details->outer.y / scale};
  if (std::abs(now.x - last->x) <= kDragSlack && std::abs(now.y - last->y) <= kDragSlack) return false;
  auto monitor = monitor_of(app.backend(), label);
  if (!monitor) return false;
  // Noted at once, so the next call does not take the same drag for a new one.
  placement.last_placed.with_lock([&](std::optional<Point>& p) { p = now; });
  const auto l = logical(*monitor);
  // The inverse of position_on: a 320x104 window at (500, 300) on a screen at the origin gives
  // centre 660 and bottom 404.
  const Anchor anchor{now.x - l.x + details->outer.width / scale / 2, now.y - l.y + details->outer.height / scale};
  const auto key = screen_key(*monitor);
  placement.anchors.with_lock([&](std::optional<Anchors>& slot) {
    auto& all = loaded(app.paths(), slot);
    all[key] = anchor;
    // Saved with the lock still held, so overlapping drags cannot write an older map over a newer
    // one.
    save_anchors(app.paths(), all);
  });
  // The drag took the focus from the app the text is for.
  voice::restore_frontmost_app(app);
  return true;
}

}  // namespace voice
