#pragma once
// Microphone capture.
//
// Thread-safety: guards its own data.

#include <mutex>

namespace mic_capture {

struct MicCaptureState {
  std::mutex mutex;
};

}  // namespace mic_capture
