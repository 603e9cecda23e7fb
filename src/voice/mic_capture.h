#pragma once
// Microphone capture: one capture at a time, on a thread of its own ("meeting-mic-capture") that
// opens the input stream, tells the starter the sample rate and holds the stream until it is told
// to stop. Every device buffer becomes one PCM block of mono little-endian floats, converted and
// framed in the stream's own callback.
//
// The stream is open only between a start and a stop: a stop disconnects it, a second start
// replaces it. A start waits for the capture thread's hand-shake at most `handshake_limit`.
//
// Thread-safety: the state guards its own handle; its lock is never held while a thread is
// started, waited for or joined.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "platform/audio/audio.h"

namespace voice::mic_capture {

// The answer of both capture starts.
struct AudioCaptureInfo {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 1;
  [[nodiscard]] std::string json() const;
  friend bool operator==(const AudioCaptureInfo&, const AudioCaptureInfo&) = default;
};

// Where the blocks go (the front end's channel); a failed send is the sink's to ignore.
using BlockSink = std::function<void(std::vector<std::uint8_t> block)>;

using Convert = float (*)(const std::uint8_t* sample);
struct Conversion {
  Convert convert;
  std::size_t width;  // bytes per sample in the device buffer
};
// The conversion of a format to float; none for the formats capture refuses.
[[nodiscard]] std::optional<Conversion> conversion(::platform::audio::SampleFormat format);
// One PCM block from a device buffer of `channels` interleaved samples: each frame the mean of
// its samples; an incomplete last frame is left out; empty when there is no whole frame.
[[nodiscard]] std::vector<std::uint8_t> frame_block(const Conversion& conv, std::uint32_t channels,
                                                    std::span<const std::uint8_t> bytes);

namespace platform {

// The running capture. Dropping it stops the thread and joins it.
class CaptureHandle {
 public:
  CaptureHandle(std::shared_ptr<std::promise<void>> stop, std::thread thread)
      : stop_(std::move(stop)), thread_(std::move(thread)) {}
  CaptureHandle(CaptureHandle&&) = default;
  CaptureHandle& operator=(CaptureHandle&&) = delete;
  ~CaptureHandle();

 private:
  std::shared_ptr<std::promise<void>> stop_;
  std::thread thread_;
};

}  // namespace platform

using HostFactory = std::function<std::unique_ptr<::platform::audio::Host>()>;

inline constexpr std::chrono::milliseconds kHandshakeLimit{10'000};

class MicCaptureState {
 public:
  MicCaptureState();  // the session's sound server
  MicCaptureState(HostFactory hosts, std::chrono::milliseconds handshake_limit);
  ~MicCaptureState();

  // Stops what runs, then starts a capture of `device` (none: the default) sending to `sink`.
  // Blocks; for the blocking pool.
  [[nodiscard]] base::Result<AudioCaptureInfo> start(BlockSink sink, std::optional<std::string> device);
  // Stops the running capture, if any, and waits for its thread.
  void stop_current();
  [[nodiscard]] bool running();
  // The names of the input devices, sorted by bytes, each once; [] on any failure.
  [[nodiscard]] std::vector<std::string> input_device_names();

 private:
  HostFactory hosts_;
  std::chrono::milliseconds handshake_limit_;
  base::Guarded<std::unique_ptr<platform::CaptureHandle>> handle_;
};

}  // namespace voice::mic_capture
