#pragma once
// The file-system watcher of the granted folders, as a managed state: empty until the
// set-up step stores the watcher in it.
//
// Thread-safety: guards its own data.

#include <mutex>

namespace zorivu {

class ZorivuWatcher {
 public:
  std::mutex mutex;
};

}  // namespace zorivu
