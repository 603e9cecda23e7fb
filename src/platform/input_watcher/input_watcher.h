#pragma once
// The user's key presses and left and right clicks anywhere on the X11 desktop, as XI2 raw
// events on the root window (they arrive whatever window has the focus and take nothing from
// it), read on a thread of the watcher's own with an XCB connection of its own. An event is
// the agent's when it comes from an XTEST device while the agent posts or within 250 ms after
// (synthetic_input::PostingMarker); every other event is the user's.
//
// Thread-safety: the handler runs on the watcher thread and must return quickly; destroying
// the watcher stops and joins that thread (never from inside the handler).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform::input_watcher {

enum class InputKind { kKeyDown, kLeftMouseDown, kRightMouseDown };
// "KeyDown", "LeftMouseDown", "RightMouseDown".
[[nodiscard]] std::string_view input_kind_name(InputKind kind);

struct InputEvent {
  InputKind kind;
  bool agent = false;
};

using Handler = std::function<void(const InputEvent& event)>;

class InputWatcher {
 public:
  // Connects to `display_name` and starts listening; fails when there is no display or the
  // server has no XInput 2 to listen with.
  [[nodiscard]] static base::Result<std::unique_ptr<InputWatcher>> start(const std::string& display_name,
                                                                         Handler handler);
  virtual ~InputWatcher() = default;
};

}  // namespace platform::input_watcher
