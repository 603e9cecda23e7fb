#pragma once
// The dictation overlay window and whether it owns the application's activation.
//
// Thread-safety: guards its own data.

#include <mutex>

#include <atomic>

struct DictationOverlayState {
  std::atomic<bool> owns_activation{false};
};
