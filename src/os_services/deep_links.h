#pragma once
// Deep links that arrived before the front end listened for them. Until the first
// take_pending_deep_links the handler queues URLs; from then on it focuses main and emits
// "deep-link" at once, so each URL reaches the front end exactly once.
//
// Thread-safety: the handler and take_pending_deep_links run on the main thread (so no URL can be
// queued after the queue was taken); the queue sits behind its own lock, the ready flag is atomic.

#include <atomic>
#include <string>
#include <vector>

#include "base/guarded.h"

namespace framework {
class App;
}

struct PendingDeepLinks {
  base::Guarded<std::vector<std::string>> queue;
  std::atomic<bool> ready{false};
};

inline constexpr char kDeepLinkEvent[] = "deep-link";

// The URLs of one open request, each re-serialised; a request with a URL that does not parse
// changes nothing.
void deep_link_handler(framework::App& app, const std::vector<std::string>& urls);

// Sets the ready flag, then takes the whole queue.
std::vector<std::string> take_pending_deep_links(PendingDeepLinks& pending);
