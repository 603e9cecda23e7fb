#pragma once
// Pictures of what the user sees, for the assistant: the preview area of the main window's web
// view (cropped to the rectangle the front end measured, scaled to a width limit) and the
// whole visible content of that web view, each as Base64 PNG (or JPEG over the budget).
//
// Thread-safety: capture_blocking blocks its caller (a blocking-pool worker, never the main
// thread) while the main thread takes the snapshot; several captures may be in flight, each
// with its own reply slot. The other functions are pure.

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "framework/app.h"

namespace preview_servers {

// Snapshot data above this many pixel bytes is refused before it is read.
inline constexpr std::uint64_t kMaxSnapshotBytes = 100'663'296;
inline constexpr std::uint32_t kDefaultWidthLimit = 1280;
inline constexpr std::uint32_t kMinWidthLimit = 200;
inline constexpr std::uint32_t kMaxWidthLimit = 1568;
inline constexpr std::uint32_t kMaxWindowShotWidth = 2560;

// The crop rectangle in the front end's page coordinates (CSS pixels of the main web view).
struct Rect {
  double x = 0;  // never negative
  double y = 0;  // never negative
  double width = 0;
  double height = 0;
  double viewport_width = 0;

  // The six numbers as the front end measured them; the viewport height only takes part in
  // the checks.
  [[nodiscard]] static base::Result<Rect> make(double x, double y, double width, double height, double viewport_width,
                                               double viewport_height);
};

// The snapshot as the web view gave it, in device pixels.
using CapturedImage = framework::ViewSnapshot;

struct PreviewScreenshot {
  std::string media_type;
  std::string data;  // padded standard Base64
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  bool scaled = false;
};

struct WindowScreenshot {
  std::string media_type;
  std::string data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// `maxWidth` raised to 200 and lowered to 1568; 1280 when absent.
[[nodiscard]] std::uint32_t width_limit(std::optional<std::uint32_t> max_width);

// A snapshot of the visible area of the main window's web view; waits at most 15 s (on
// base::clock(), through a runtime timer). A snapshot that arrives later is dropped.
[[nodiscard]] base::Result<CapturedImage> capture_blocking(framework::App& app);

[[nodiscard]] base::Result<PreviewScreenshot> crop_and_encode(const CapturedImage& image, const Rect& rect,
                                                              std::uint32_t width_limit);
[[nodiscard]] base::Result<WindowScreenshot> encode_window_shot(const CapturedImage& image);

// The replies, keys in their fixed order.
[[nodiscard]] std::string to_json(const PreviewScreenshot& shot);
[[nodiscard]] std::string to_json(const WindowScreenshot& shot);

}  // namespace preview_servers
