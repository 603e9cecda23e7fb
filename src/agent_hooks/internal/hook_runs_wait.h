#pragma once
// How a hook job waits for its shell, apart from the job so that the path taken when the pidfd
// question fails can be reached with a real child.
//
// Thread-safety: one call per child, on the job's thread.

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>

#include "base/io_error.h"
#include "base/wake_fd.h"
#include "platform/process/spawn.h"

namespace agent_hooks::internal {

struct ExitData {
  std::optional<int> code;
  bool timed_out = false;
  bool cancelled = false;
};

// Whether the child has exited, without reaping it: Child::poll_exit.
using PollExit = std::function<std::expected<std::optional<platform::process::ExitStatus>, base::IoError>(
    platform::process::Child&)>;

// Waits on the child's pidfd and the flag's descriptor until the child exits, the flag is set
// or the deadline (on the injected clock) passes; the child is reaped on return. `waits`, when
// given, counts the times it blocked.
[[nodiscard]] ExitData wait_for_child(platform::process::Child& child, std::chrono::steady_clock::time_point deadline,
                                      const base::CancelFlag& cancelled, const PollExit& poll, int* waits = nullptr);

}  // namespace agent_hooks::internal
