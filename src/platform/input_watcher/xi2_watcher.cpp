// The user's input as XI2 raw events.
#include "platform/input_watcher/input_watcher.h"

namespace platform::input_watcher {

std::string_view input_kind_name(InputKind kind) {
  switch (kind) {
    case InputKind::kKeyDown: return "KeyDown";
    case InputKind::kLeftMouseDown: return "LeftMouseDown";
    case InputKind::kRightMouseDown: return "RightMouseDown";
  }
  return "KeyDown";
}

base::Result<std::unique_ptr<InputWatcher>> InputWatcher::start(const std::string&, Handler) {
  return base::fail("no X display");
}

}  // namespace platform::input_watcher
