#pragma once
// The session's sound server, spoken to through libpulse's threaded main loop: PulseAudio, or
// PipeWire's pulse server. No server is ever spawned; without one every call fails.
//
// `Host` is what microphone capture needs of the audio-input side: input devices with their
// names, the default one and its configuration, input streams whose data callback gets the
// device's raw samples. The system-audio capture records what the other programs play on the
// default output and delivers it as 48 kHz mono blocks on a 20 ms clock.
//
// Thread-safety: a Host is used by one thread at a time, except `interrupt`, which may come from
// any thread. Data and error callbacks run on the host's own loop thread and must only hand
// their work on. Dropping a stream or a capture disconnects it before it returns; after that no
// callback of it runs.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform::audio {

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64 };

// "I8" … "F64", the names error texts use.
[[nodiscard]] std::string_view format_name(SampleFormat format);
// Bytes one sample takes in a device buffer (I24 sits in a 4-byte container).
[[nodiscard]] std::size_t sample_width(SampleFormat format);

struct InputConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
};

struct InputDevice {
  std::string id;                   // the server's own name for the device
  std::optional<std::string> name;  // what the user sees; none when it cannot be read
  bool input = true;
};

using DataCallback = std::function<void(std::span<const std::uint8_t> samples)>;
using ErrorCallback = std::function<void(std::string_view error)>;

// An input stream that was built; `play` starts it. Dropping it disconnects it from the server.
class InputStream {
 public:
  virtual ~InputStream() = default;
  [[nodiscard]] virtual base::Status play() = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  // Every device the server offers, in its order; monitors of outputs are not inputs.
  [[nodiscard]] virtual base::Result<std::vector<InputDevice>> devices() = 0;
  // The server's default input; none when there is none (or no server).
  [[nodiscard]] virtual std::optional<InputDevice> default_input() = 0;
  [[nodiscard]] virtual base::Result<InputConfig> default_config(const InputDevice& device) = 0;
  [[nodiscard]] virtual base::Result<std::unique_ptr<InputStream>> build_input(const InputDevice& device,
                                                                               const InputConfig& config,
                                                                               DataCallback on_data,
                                                                               ErrorCallback on_error) = 0;
  // Ends every wait of this host for the server, now and later, with a failure.
  virtual void interrupt() = 0;
};

// A host on the session's server; it connects on first use.
[[nodiscard]] std::unique_ptr<Host> pulse_host();

// Whether the server answers within `limit`.
[[nodiscard]] bool server_answers(std::chrono::milliseconds limit);

// One buffer of float samples as a source delivers them (little-endian, `channels` interleaved).
struct FloatBuffer {
  std::uint32_t channels = 1;
  std::span<const std::uint8_t> bytes;  // a byte count that is no multiple of 4 leaves the rest out
};

// One mono block of 4 × F little-endian floats from the buffers of one delivery: a single buffer
// of several channels is interleaved and each frame averaged over its channels; otherwise each
// buffer is one channel, F is the shortest, and frame i is the mean of sample i of every buffer.
// Empty when there is no whole frame.
[[nodiscard]] std::vector<std::uint8_t> mix_to_mono(std::span<const FloatBuffer> buffers);

inline constexpr std::uint32_t kSystemAudioRate = 48000;
inline constexpr std::chrono::milliseconds kSystemAudioTick{20};

// A running system-audio capture; dropping it disconnects every stream it holds.
class SystemAudioCapture {
 public:
  virtual ~SystemAudioCapture() = default;
};

using BlockCallback = std::function<void(std::vector<std::uint8_t> block)>;

// Records each program that plays on the default output, except this process and its
// descendants, following programs as they come and go and the default output when it changes
// (the programs of the new one from then on), and sends their sum as mono blocks of
// kSystemAudioRate every kSystemAudioTick (silence while nothing plays). Fails with the server's
// text, "no audio output available for capture", or "no answer from the audio server" once
// `limit` has passed.
[[nodiscard]] base::Result<std::unique_ptr<SystemAudioCapture>> start_system_audio(BlockCallback on_block,
                                                                                   std::chrono::milliseconds limit);

// Whether `pid` is this process or one it started (its parent chain reaches us).
[[nodiscard]] bool is_self_or_descendant(pid_t pid);

}  // namespace platform::audio
