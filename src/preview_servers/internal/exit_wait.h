#pragma once
// The start's and the stop's wait for a preview server's process: until it ends or a deadline
// on base::clock() passes. The deadline is a runtime timer and the end is the exit cell's
// descriptor, so no thread sleeps, an end is seen at once, and tests move the fake clock.
//
// Thread-safety: blocks the calling thread (a blocking-pool body); any number may wait at once.

#include "preview_servers/preview_servers.h"

namespace preview_servers::internal {

// True when the process has ended, before or during the wait. Returns early when the runtime
// shuts down.
[[nodiscard]] bool wait_for_exit(const AgentServer& server, Instant deadline);

}  // namespace preview_servers::internal
