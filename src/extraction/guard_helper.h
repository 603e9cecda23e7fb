#pragma once
// The helper's side of the crash guard: start-up (warm-ups, limits, the seccomp filter), then
// one job at a time from the socket on descriptor 0 until the program's side closes it.
//
// Thread-safety: the helper program's main thread only.

#include <span>

#include "extraction/guard.h"

namespace extraction {

// The helper program's main; tests run it with a job table of their own.
[[nodiscard]] int serve_guard_helper(int argc, char** argv, std::span<const GuardJobEntry> jobs,
                                     std::span<const GuardWarmUp> warm_ups);

}  // namespace extraction
