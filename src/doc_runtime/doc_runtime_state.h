#pragma once
// The document runtime's state.
//
// Thread-safety: guards its own data.

#include <mutex>

#include "framework/app.h"

namespace doc_runtime {

namespace vm {
// The document VM. None is started in this build, so there is nothing to shut down.
class VmManager {
 public:
  void shutdown_on_exit(framework::App&) {}
};
}  // namespace vm

struct DocRuntimeState {
  std::mutex mutex;
  vm::VmManager vm;
};

namespace session {
// Starts the sweep of unused session folders; no session folders exist in this build.
inline void init(framework::App&) {}
}  // namespace session

}  // namespace doc_runtime
