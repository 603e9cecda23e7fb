// A program without a display has no desktop shortcuts to grab.
#include "platform/global_shortcut/global_shortcut.h"

namespace platform::global_shortcut {

std::string desktop_display_name() { return {}; }

}  // namespace platform::global_shortcut
