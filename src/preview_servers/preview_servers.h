#pragma once
// Agent-started preview servers.
//
// Thread-safety: guards its own data.

#include <mutex>

namespace preview_servers {

struct PreviewServerState {
  std::mutex mutex;
};

}  // namespace preview_servers
