/*
 * Keeps the running capture in a guarded slot and swaps it on start, connecting and disconnecting
 * outside the lock.
 */
#include "voice/audio_capture.h"

namespace voice {

AudioCaptureState::AudioCaptureState() : AudioCaptureState(&platform::audio::start_system_audio) {}

AudioCaptureState::AudioCaptureState(Starter starter) : starter_(std::move(starter)) {}

AudioCaptureState::~AudioCaptureState() { stop_current(); }

void AudioCaptureState::stop_current() {
  auto capture = capture_.with_lock([](auto& c) { return std::move(c); });
  capture.reset();  // disconnects, outside the lock
}

base::Result<voice::mic_capture::AudioCaptureInfo> AudioCaptureState::start(voice::mic_capture::BlockSink sink) {
  stop_current();
  // A failure here returns with the previous capture already stopped.
  ASSIGN_OR_RETURN(auto capture, starter_(std::move(sink), kStartLimit));
  // Of two overlapping starts, the later one to get here keeps the slot and disconnects the
  // other's capture.
  auto replaced = capture_.with_lock([&](auto& c) { return std::exchange(c, std::move(capture)); });
  replaced.reset();
  return voice::mic_capture::AudioCaptureInfo{platform::audio::kSystemAudioRate, 1};
}

}  // namespace voice
