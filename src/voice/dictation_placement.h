#pragma once
// Where the dictation overlay is placed.
//
// Thread-safety: guards its own data.

#include <mutex>

namespace dictation_placement {

struct DictationPlacement {
  std::mutex mutex;
};

}  // namespace dictation_placement
