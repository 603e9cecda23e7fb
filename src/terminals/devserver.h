#pragma once
// Allow-listed development servers.
//
// Thread-safety: guards its own data.

#include <mutex>

namespace devserver {

struct DevServerState {
  std::mutex mutex;
};

}  // namespace devserver
