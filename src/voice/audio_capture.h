#pragma once
// System-audio capture.
//
// Thread-safety: guards its own data.

#include <mutex>

namespace audio_capture {

struct AudioCaptureState {
  std::mutex mutex;
};

}  // namespace audio_capture
