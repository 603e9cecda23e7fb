#pragma once
// Agent program sessions.
//
// Thread-safety: guards its own data.

#include <mutex>

namespace vizari_cli {

struct VizariCliState {
  std::mutex mutex;
};

// Ends every agent session at exit. No agent session runs in this build yet.
inline void stop_all_processes(VizariCliState&) {}

}  // namespace vizari_cli
