#pragma once
// The registry of hook runs and their cancel flags. A cancel may arrive before the run
// it names has started, so cancelling an unknown run records the flag for it.
//
// Thread-safety: thread-safe (one lock).

#include <atomic>
#include <memory>
#include <string>

namespace hooks {

// Sets the cancelled flag of the run `run_id`, creating its entry when needed.
void hooks_cancel(const std::string& run_id);

// The cancel flag a run polls; registers the run when it is new.
std::shared_ptr<std::atomic<bool>> run_cancel_flag(const std::string& run_id);
// Marks a run finished so the next prune drops it.
void finish_run(const std::string& run_id);
bool is_cancelled(const std::string& run_id);

// Drops finished runs and cancel marks nobody claimed within ten minutes.
void prune_runs();

}  // namespace hooks
