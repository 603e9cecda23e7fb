#pragma once
// Runs the creation of the application context on a thread of its own with an 8 MiB
// stack and waits for it. A creation that throws ends the process with status 101.
//
// Thread-safety: called once, from the main thread, during start-up.

#include <cstddef>
#include <functional>

#include "base/result.h"

namespace app_shell {

inline constexpr std::size_t kContextStackBytes = 8'388'608;

// Runs `create` on the context thread. Fails with "unable to create thread with 8MiB
// stack" when the thread cannot start; never returns when `create` throws.
base::Status run_on_context_thread(const std::function<void()>& create);

}  // namespace app_shell
