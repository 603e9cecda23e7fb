#pragma once
// Modifier-only hotkeys.
//
// Thread-safety: guards its own data.

#include <mutex>

namespace modifier_hotkey {

struct ModifierHotkeys {
  std::mutex mutex;
};

}  // namespace modifier_hotkey
