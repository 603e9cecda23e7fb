#pragma once
// The loopback file server.
//
// Thread-safety: guards its own data.

#include <mutex>

namespace fileserver {

struct FileServerState {
  std::mutex mutex;
};

}  // namespace fileserver
