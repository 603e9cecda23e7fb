#pragma once
// Global shortcuts and the actions bound to them.
//
// Thread-safety: guards its own data.

#include <mutex>

namespace shortcut_registry {

struct ShortcutRegistry {
  std::mutex mutex;
};

}  // namespace shortcut_registry
