#pragma once
// Pictures of one application window on X11, as the agent sees them: the client window's own
// pixmap through Composite (so windows covering it do not show, nor does our indicator), read
// through a private shared-memory segment, else with GetImage; the root window is never read.
// The pixels are scaled with pixman, encoded as JPEG (libturbojpeg, quality 80) and as Base64.
// capture_window puts a whole screenshot together: the window chosen, the picture and the
// window's numbered controls.
//
// Thread-safety: a WindowCapturer serialises its own calls (one XCB connection behind a
// private lock); capture_window is as safe as the three services it is given.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/accessibility/elements.h"
#include "platform/desktop_apps/desktop_apps.h"

namespace platform::screen_capture {

using desktop_apps::Frame;

struct Picture {
  std::string jpeg_base64;  // standard Base64 with "=" padding
  std::uint32_t width = 0, height = 0;
};

// The picture size of a window: twice its size, the longer side at most 1280 pixels, at least
// 1 × 1 (800 × 600 → 1280 × 960, 500 × 300 → 1000 × 600, 2000 × 100 → 1280 × 64).
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> picture_size(const Frame& window);

class WindowCapturer {
 public:
  // Connects to `display_name` (empty: no display, which fails).
  [[nodiscard]] static base::Result<std::shared_ptr<WindowCapturer>> open(const std::string& display_name);
  virtual ~WindowCapturer() = default;
  // Whether the server offers Composite, without which covered windows cannot be read.
  [[nodiscard]] virtual bool has_composite() const = 0;
  // The client window `window` scaled to width × height. Fails with the model's texts:
  // "Aufnahme fehlgeschlagen: {error}", "Aufnahme unvollständig.", "Bild nicht kodierbar: {error}".
  [[nodiscard]] virtual base::Result<Picture> capture(std::uint32_t window, std::uint32_t width,
                                                      std::uint32_t height) = 0;
};

struct WindowCapture {
  std::string image;  // JPEG in Base64
  std::vector<accessibility::ElementLine> elements;
  std::vector<accessibility::ElementHandle> handles;  // one per element, same order
  std::optional<std::string> title;                   // absent when empty
  Frame frame;                                        // the client window's root rectangle
  std::uint32_t window_id = 0;
  std::uint32_t width = 0, height = 0;
};

// A screenshot of `pid`'s window: the requested window when it is one of the process's,
// else its first window on screen, else its first; then its controls through `accessibility`
// (may be null: the lists stay empty). Fails with "Bildschirmaufnahme nicht möglich: {error}"
// when the windows cannot be listed, "Die App hat kein Fenster, das sich aufnehmen lässt."
// without one, and the capturer's texts.
[[nodiscard]] base::Result<WindowCapture> capture_window(desktop_apps::Desktop& desktop, WindowCapturer& capturer,
                                                         accessibility::Accessibility* accessibility, std::int32_t pid,
                                                         std::optional<std::uint32_t> requested,
                                                         const accessibility::RoleFilter& listed_role);

}  // namespace platform::screen_capture
