/*
 * Captures microphone audio and hands it on as blocks of mono floats. MicCaptureState::start
 * launches a thread that opens the stream and replies through a promise with the sample rate or an
 * error text; a second promise, owned by the CaptureHandle, tells that thread to stop. While the
 * thread waits, the stream's callback turns each buffer into a block with the conversion chosen
 * for the device's format. Destroying the handle signals first and joins second, and this is how a
 * capture ends in each case.
 */
#include "voice/mic_capture.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <system_error>

#include "base/debug_quoted.h"
#include "base/log.h"
#include "base/panic_barrier.h"
#include "base/signal_stack.h"

namespace voice::mic_capture {

namespace audio = ::platform::audio;
using audio::SampleFormat;

std::string AudioCaptureInfo::json() const {
  return "{\"sampleRate\":" + std::to_string(sample_rate) + ",\"channels\":" + std::to_string(channels) + "}";
}

namespace {

template <class T>
T load(const std::uint8_t* p) {
  // Copied byte by byte because a sample in the device buffer need not be aligned for T, and a
  // cast pointer would then be undefined.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

float from_i8(const std::uint8_t* p) { return static_cast<float>(load<std::int8_t>(p)) / 128.0f; }
// Dividing by the size of the negative range maps -32768 to exactly -1.0 and 32767 to just under
// 1.0. The other integer formats are scaled in the same way.
float from_i16(const std::uint8_t* p) { return static_cast<float>(load<std::int16_t>(p)) / 32768.0f; }
// The value sits in the low 24 bits of its container; the server leaves the top byte as it likes.
float from_i24(const std::uint8_t* p) {
  const auto raw = static_cast<std::uint32_t>(load<std::int32_t>(p));
  // The left shift drops the top byte and moves the sample's sign bit to bit 31; the signed right
  // shift then copies it back down. 0xAB800000 becomes 0x80000000 and then -8388608, which gives
  // -1.0.
  const auto value = static_cast<std::int32_t>(raw << 8) >> 8;
  return static_cast<float>(value) / 8388608.0f;
}
float from_i32(const std::uint8_t* p) { return static_cast<float>(load<std::int32_t>(p)) / 2147483648.0f; }
float from_u8(const std::uint8_t* p) { return (static_cast<float>(*p) - 128.0f) / 128.0f; }
float from_u16(const std::uint8_t* p) { return (static_cast<float>(load<std::uint16_t>(p)) - 32768.0f) / 32768.0f; }
float from_u32(const std::uint8_t* p) {
  // Centred in integers, as a float keeps only 24 significant bits and would lose small values
  // next to the large offset: 2147483649 becomes 1 here, but would round to 0 if it were converted
  // first. An input of 0 wraps to the lowest int32 and gives -1.0.
  const auto centred = static_cast<std::int32_t>(load<std::uint32_t>(p) - 2147483648u);
  return static_cast<float>(centred) / 2147483648.0f;
}
float from_f32(const std::uint8_t* p) { return load<float>(p); }
float from_f64(const std::uint8_t* p) { return static_cast<float>(load<double>(p)); }

}  // namespace

std::optional<Conversion> conversion(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return Conversion{from_i8, 1};
    case SampleFormat::I16: return Conversion{from_i16, 2};
    // The width is that of the 32-bit container, not of the 24 bits in use.
    case SampleFormat::I24: return Conversion{from_i24, 4};
    case SampleFormat::I32: return Conversion{from_i32, 4};
    case SampleFormat::U8: return Conversion{from_u8, 1};
    case SampleFormat::U16: return Conversion{from_u16, 2};
    case SampleFormat::U32: return Conversion{from_u32, 4};
    case SampleFormat::F32: return Conversion{from_f32, 4};
    case SampleFormat::F64: return Conversion{from_f64, 8};
    case SampleFormat::I64:
    case SampleFormat::U24:
    case SampleFormat::U64: return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::uint8_t> frame_block(const Conversion& conv, std::uint32_t channels,
                                      std::span<const std::uint8_t> bytes) {
  const std::size_t k = std::max<std::uint32_t>(channels, 1);
  // Two integer divisions drop the incomplete tail. Ten bytes of 16-bit stereo are five samples,
  // hence two frames and eight bytes of output; the fifth sample is ignored.
  const std::size_t frames = (bytes.size() / conv.width) / k;
  std::vector<std::uint8_t> out;
  if (frames == 0) return out;
  out.resize(frames * 4);
  const std::uint8_t* p = bytes.data();
  const float count = static_cast<float>(k);
  for (std::size_t f = 0; f < frames; ++f) {
    float s = 0.0f;
    for (std::size_t c = 0; c < k; ++c, p += conv.width) s += conv.convert(p);
    const float v = s / count;
    std::memcpy(out.data() + f * 4, &v, 4);
  }
  return out;
}

namespace platform {

CaptureHandle::~CaptureHandle() {
  // A handle that was moved from has no thread and a null `stop_`, so this test must come before
  // `stop_` is used.
  if (!thread_.joinable()) return;
  try {
    // The signal has to precede the join, or the join would wait on a thread that nobody told to
    // stop. set_value throws if the promise was already fulfilled, which is just as good here.
    stop_->set_value();
  } catch (const std::future_error&) {}
  thread_.join();
}

}  // namespace platform

namespace {

using Handshake = std::promise<base::Result<std::uint32_t>>;

// The body of the capture thread: opens the stream, answers the starter, holds the stream until
// told to stop.
void run_capture_thread(std::shared_ptr<audio::Host> host, BlockSink sink, std::optional<std::string> device_name,
                        Handshake& handshake, std::shared_future<void> stop) {
  // A promise takes one answer, so each failure path calls this once and returns at once.
  auto fail = [&](std::string text) { handshake.set_value(std::unexpected(std::move(text))); };
  std::optional<audio::InputDevice> device;
  // The first input device with exactly this name wins. A failed device list is treated like a
  // missing name: both are logged and lead to the default device.
  if (device_name) {
    if (auto devices = host->devices()) {
      for (auto& d : *devices) {
        if (d.input && d.name && *d.name == *device_name) {
          device = d;
          break;
        }
      }
    }
    if (!device)
      base::log("mic_capture", "input device " + base::debug_quoted(*device_name) + " not found, using the default");
  }
  if (!device) device = host->default_input();
  if (!device) return fail("no default input device (microphone) found");
  auto config = host->default_config(*device);
  if (!config) return fail("failed to query default input config: " + config.error());
  auto conv = conversion(config->format);
  if (!conv) return fail("unsupported mic sample format: " + std::string(audio::format_name(config->format)));
  const std::uint32_t channels = std::max<std::uint16_t>(config->channels, 1);
  // The callback owns copies of all it needs, so it doesn't depend on this function's locals.
  auto on_data = [conv = *conv, channels, sink](std::span<const std::uint8_t> bytes) {
    auto block = frame_block(conv, channels, bytes);
    if (!block.empty()) sink(std::move(block));
  };
  auto on_error = [](std::string_view error) { base::log("mic_capture", "mic stream error: " + std::string(error)); };
  auto stream = host->build_input(*device, *config, std::move(on_data), std::move(on_error));
  if (!stream) return fail("failed to build mic input stream: " + stream.error());
  if (auto played = (*stream)->play(); !played) return fail("failed to start mic stream: " + played.error());
  // Answered only after play() has succeeded, so a successful start means that the stream is
  // running.
  handshake.set_value(config->sample_rate);
  // `stream` is a local, so this wait is what keeps it open.
  stop.wait();
  // Dropping the stream disconnects it from the server.
}

}  // namespace

MicCaptureState::MicCaptureState() : MicCaptureState(&audio::pulse_host, kHandshakeLimit) {}

MicCaptureState::MicCaptureState(HostFactory hosts, std::chrono::milliseconds handshake_limit)
    : hosts_(std::move(hosts)), handshake_limit_(handshake_limit) {}

MicCaptureState::~MicCaptureState() { stop_current(); }

void MicCaptureState::stop_current() {
  // Moving the pointer out leaves null behind, so running() is false at once, even while the old
  // thread is still being joined.
  auto handle = handle_.with_lock([](auto& h) { return std::move(h); });
  handle.reset();  // stops and joins, outside the lock
}

bool MicCaptureState::running() {
  return handle_.with_lock([](auto& h) { return h != nullptr; });
}

base::Result<AudioCaptureInfo> MicCaptureState::start(BlockSink sink, std::optional<std::string> device) {
  stop_current();
  std::shared_ptr<audio::Host> host = hosts_();
  auto handshake = std::make_shared<Handshake>();
  auto answer = handshake->get_future();
  auto stop = std::make_shared<std::promise<void>>();
  std::shared_future<void> stopped = stop->get_future().share();
  std::thread thread;
  try {
    thread =
        base::start_thread([host, sink = std::move(sink), device = std::move(device), handshake, stopped]() mutable {
          // Linux limits a thread name to 15 characters, and this one uses them all.
          pthread_setname_np(pthread_self(), "meeting-mic-cap");
          // An exception leaving the thread function would end the process.
          try {
            run_capture_thread(std::move(host), std::move(sink), std::move(device), *handshake, stopped);
          } catch (...) {
            base::report_panic("meeting-mic-capture");
          }
          // The starter learns of a thread that ended without answering from the broken promise.
          handshake.reset();
        });
  } catch (const std::system_error& e) {
    return base::fail(std::string("failed to spawn mic capture thread: ") + e.what());
  }
  handshake.reset();  // the thread holds the only promise now
  // Built straight after the thread starts, so every return below joins it. Destroying a
  // std::thread that is still joinable would end the process.
  platform::CaptureHandle handle(stop, std::move(thread));
  if (answer.wait_for(handshake_limit_) != std::future_status::ready) {
    // Must come before the return: the handle's destructor joins, and the thread may still be
    // inside a call to the host.
    host->interrupt();
    return base::fail("failed to start mic stream: no answer from the audio server");  // the handle joins
  }
  // This text stands when get() throws because the thread let go of its promise without answering.
  base::Result<std::uint32_t> rate = std::unexpected(std::string("mic capture thread exited before signalling start"));
  try {
    rate = answer.get();
  } catch (const std::future_error&) {}
  if (!rate) return std::unexpected(rate.error());
  // The channel count is 1 whatever the device has, because frame_block mixes each frame down.
  AudioCaptureInfo info{*rate, 1};
  // Another start may have stored its handle since stop_current ran above. The exchange takes that
  // one out, the later start wins, and the join happens after the lock is released.
  auto replaced = handle_.with_lock(
      [&](auto& h) { return std::exchange(h, std::make_unique<platform::CaptureHandle>(std::move(handle))); });
  replaced.reset();
  return info;
}

std::vector<std::string> MicCaptureState::input_device_names() {
  std::vector<std::string> names;
  try {
    auto host = hosts_();
    auto devices = host->devices();
    if (!devices) return names;
    for (auto& d : *devices) {
      if (d.input && d.name) names.push_back(*d.name);
    }
  } catch (...) {
    return {};
  }
  // std::unique removes only neighbouring duplicates, so the sort has to come first.
  std::stable_sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace voice::mic_capture
