#pragma once
// Staged self-update and its flags.
//
// Thread-safety: guards its own data.

#include <mutex>

#include <atomic>

namespace auto_update {

struct AutoUpdateState {
  std::atomic<int> startup{0};  // non-zero while the start-up check or install runs
  std::atomic<bool> restart_requested{false};
  std::atomic<bool> disarmed{false};
  std::atomic<bool> install_running{false};
};

}  // namespace auto_update
