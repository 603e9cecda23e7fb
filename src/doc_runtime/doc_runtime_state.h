#pragma once
// The document runtime's state.
//
// Thread-safety: guards its own data.

#include <mutex>

namespace doc_runtime {

struct DocRuntimeState {
  std::mutex mutex;
};

}  // namespace doc_runtime
