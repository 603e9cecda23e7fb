#pragma once
// What computer use needs of the desktop: the running applications, one window's picture and
// its operable elements, synthetic input that lands only in the target, the frontmost
// application, what the desktop permits and the input watcher. The real desktop is the X11
// and AT-SPI layers of the platform, opened on first use; tests hand in a fake of this
// interface, and without a display every call answers "nothing there".
//
// Thread-safety: every member may be called from any thread; an element may be used and
// dropped on any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/accessibility/elements.h"
#include "platform/desktop_apps/desktop_apps.h"
#include "platform/input_watcher/input_watcher.h"
#include "platform/screen_capture/screen_capture.h"
#include "platform/synthetic_input/synthetic_input.h"

namespace computer_use {

using Frame = platform::desktop_apps::Frame;
// A running application: bundle identifier (empty when none), name, process id.
using AppRef = platform::desktop_apps::RunningApp;
using Element = platform::accessibility::Element;
using ElementPtr = platform::accessibility::ElementPtr;
using ElementLine = platform::accessibility::ElementLine;
using WindowCapture = platform::screen_capture::WindowCapture;
using KeyCombo = platform::synthetic_input::KeyCombo;
using Button = platform::synthetic_input::Button;
using Typed = platform::synthetic_input::Typed;
using Pressed = platform::synthetic_input::Pressed;
using PostingGate = platform::synthetic_input::PostingGate;
using InputEvent = platform::input_watcher::InputEvent;

struct Permissions {
  bool supported = false;
  bool accessibility = false;
  bool screen_recording = false;
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  [[nodiscard]] virtual Permissions permissions() = 0;
  // Empty when the desktop lists none (or there is no display).
  [[nodiscard]] virtual std::vector<AppRef> running_apps() = 0;
  [[nodiscard]] virtual std::optional<std::int32_t> frontmost_pid() = 0;
  [[nodiscard]] virtual ElementPtr focused_element(std::int32_t pid) = 0;
  [[nodiscard]] virtual ElementPtr element_at(std::int32_t pid, double x, double y) = 0;
  // One window of the process: `window` when it has it, else its first on screen, else its first.
  [[nodiscard]] virtual base::Result<WindowCapture> capture(std::int32_t pid, std::optional<std::uint32_t> window) = 0;

  // Input for `window` of `pid` (0: its first): each brings the window to the front first and,
  // for pointer input, checks the window under the point; otherwise nothing is sent. Every
  // burst of it passes `gate`, which ends the action when it refuses (see PostingGate).
  [[nodiscard]] virtual base::Status click_at(std::int32_t pid, std::uint32_t window, Button button,
                                              std::uint32_t count, double x, double y, PostingGate& gate) = 0;
  [[nodiscard]] virtual base::Status scroll_at(std::int32_t pid, std::uint32_t window, std::int32_t dy, std::int32_t dx,
                                               double x, double y, PostingGate& gate) = 0;
  [[nodiscard]] virtual base::Status press_keys(std::int32_t pid, std::uint32_t window, const KeyCombo& combo,
                                                PostingGate& gate) = 0;
  [[nodiscard]] virtual base::Result<Typed> type_text(std::int32_t pid, std::uint32_t window, const ElementPtr& element,
                                                      const std::string& text, PostingGate& gate) = 0;
  [[nodiscard]] virtual base::Result<Pressed> press_element(std::int32_t pid, std::uint32_t window,
                                                            const ElementPtr& element, Button button,
                                                            std::uint32_t count, PostingGate& gate) = 0;

  // Starts listening for key presses and clicks; the error when it cannot listen. The handler
  // runs on the watcher's own thread until the desktop goes.
  [[nodiscard]] virtual base::Status start_watcher(platform::input_watcher::Handler handler) = 0;
  // Stops and joins the watcher, if one runs; its handler is not called afterwards.
  virtual void stop_watcher() = 0;

  // Opens the desktop's settings for "accessibility" or "screenRecording", not waiting.
  [[nodiscard]] virtual base::Status open_settings(const std::string& kind) = 0;
  // One line about what capturing gives here, for the diagnostic log.
  [[nodiscard]] virtual std::string attempt_screen_capture() = 0;
};

// The desktop of this session: the display's layers, opened on first use on the display that
// `display_name` names then (empty: none); by default the one the desktop program opened.
[[nodiscard]] std::shared_ptr<Desktop> system_desktop(std::function<std::string()> display_name = {});

}  // namespace computer_use
