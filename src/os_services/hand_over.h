#pragma once
// Paths the user handed over by drag-and-drop or paste; only these may be read back by path.
//
// Thread-safety: guards its own data.

#include <mutex>

struct DroppedPaths {
  std::mutex mutex;
};

struct PastedPaths {
  std::mutex mutex;
};
