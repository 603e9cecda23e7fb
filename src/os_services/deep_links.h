#pragma once
// Deep links that arrived before the front end listened for them.
//
// Thread-safety: guards its own data.

#include <mutex>

struct PendingDeepLinks {
  std::mutex mutex;
};
