#pragma once
// Agent program sessions.
//
// Thread-safety: guards its own data.

#include <mutex>

namespace vizari_cli {

struct VizariCliState {
  std::mutex mutex;
};

}  // namespace vizari_cli
