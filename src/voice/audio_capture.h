#pragma once
// System-audio capture: what the other programs play on the default output, without this
// program's own sound (nor that of the processes it started), as the same PCM blocks as the
// microphone's, 48 kHz mono on a 20 ms clock so a meeting's tracks stay aligned. One capture at a
// time, independent of the microphone's.
//
// Thread-safety: the state guards its own handle; its lock is never held while a capture starts
// or stops.

#include <chrono>
#include <functional>
#include <memory>

#include "base/guarded.h"
#include "base/result.h"
#include "platform/audio/audio.h"
#include "voice/mic_capture.h"

namespace voice {

using Starter = std::function<base::Result<std::unique_ptr<platform::audio::SystemAudioCapture>>(
    platform::audio::BlockCallback, std::chrono::milliseconds)>;

inline constexpr std::chrono::milliseconds kStartLimit{10'000};

class AudioCaptureState {
 public:
  AudioCaptureState();  // the session's sound server
  explicit AudioCaptureState(Starter starter);
  ~AudioCaptureState();

  // Stops what runs, then starts a capture sending to `sink`. Blocks; for the blocking pool.
  [[nodiscard]] base::Result<voice::mic_capture::AudioCaptureInfo> start(voice::mic_capture::BlockSink sink);
  // Stops and disconnects the running capture, if any.
  void stop_current();

 private:
  Starter starter_;
  base::Guarded<std::unique_ptr<platform::audio::SystemAudioCapture>> capture_;
};

}  // namespace voice
