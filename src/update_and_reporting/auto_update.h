#pragma once
// Staged self-update and its flags, and the start-up and quit hooks of the update.
//
// Thread-safety: the flags are atomic; the hooks are called on the main thread.

#include <atomic>
#include <functional>

#include "framework/app.h"

namespace auto_update {

struct AutoUpdateState {
  std::atomic<int> startup{0};  // non-zero while the start-up check or install runs
  std::atomic<bool> restart_requested{false};
  std::atomic<bool> disarmed{false};
  std::atomic<bool> install_running{false};
};

// Marks the start-up check as running and starts it; when it is over the flag is cleared
// and `reveal` is called. This build has no update server to ask, so the check is over at
// once.
void startup(framework::App& app, std::function<void(framework::App&)> reveal);

// Installs a staged update at quit unless disarmed, a restart was asked for or nothing is
// staged. Nothing is ever staged in this build.
void install_on_quit(framework::App& app);

}  // namespace auto_update
