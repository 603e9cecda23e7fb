#pragma once
// What dictation is doing right now.
//
// Thread-safety: guards its own data.

#include <mutex>

namespace dictation_activity {

struct DictationActivity {
  std::mutex mutex;
};

}  // namespace dictation_activity
