#pragma once
// Console output captured from previews.
//
// Thread-safety: guards its own data.

#include <mutex>

namespace preview_console {

struct PreviewConsoleState {
  std::mutex mutex;
};

}  // namespace preview_console
