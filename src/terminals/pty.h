#pragma once
// Terminal tabs on pseudo-terminals.
//
// Thread-safety: guards its own data.

#include <mutex>

namespace pty {

struct PtyState {
  std::mutex mutex;
};

}  // namespace pty
