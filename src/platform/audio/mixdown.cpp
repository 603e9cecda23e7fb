// The parts of the audio layer that need no server: format names, the mono mix, the process tree.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/io_error.h"
#include "platform/audio/audio.h"

namespace platform::audio {

// Holds the audio helpers that work without a server. The system-audio capture feeds each delivery
// through mix_to_mono to get one channel, and asks is_self_or_descendant, which climbs the parent
// chain in /proc, whether a playing program belongs to this process. The functions share no state
// between calls.
std::string_view format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I24: return "I24";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U24: return "U24";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  return "F32";
}

std::size_t sample_width(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
    case SampleFormat::U8: return 1;
    case SampleFormat::I16:
    case SampleFormat::U16: return 2;
    case SampleFormat::U24: return 3;
    case SampleFormat::I24:
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32: return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64: return 8;
  }
  return 4;
}

namespace {

// Copied rather than read through a float pointer because the bytes need not be aligned; the
// caller keeps `i` below size / 4.
float sample_at(std::span<const std::uint8_t> bytes, std::size_t i) {
  float v;
  std::memcpy(&v, bytes.data() + i * 4, 4);
  return v;
}

void put(std::vector<std::uint8_t>& out, float v) {
  std::uint8_t b[4];
  std::memcpy(b, &v, 4);
  out.insert(out.end(), b, b + 4);
}

}  // namespace

std::vector<std::uint8_t> mix_to_mono(std::span<const FloatBuffer> buffers) {
  std::vector<std::uint8_t> out;
  if (buffers.empty()) return out;
  if (buffers.size() == 1 && buffers[0].channels > 1) {
    const auto& b = buffers[0];
    const std::size_t k = b.channels;
    // A stereo buffer of 20 bytes has 5 samples, hence 2 whole frames; the fifth sample is left
    // out.
    const std::size_t frames = (b.bytes.size() / 4) / k;
    out.reserve(frames * 4);
    for (std::size_t f = 0; f < frames; ++f) {
      // Adding to -0.0 leaves the first sample as it is, even a -0.0, which a start of +0.0 would
      // turn into +0.0.
      float s = -0.0f;
      for (std::size_t c = 0; c < k; ++c) s += sample_at(b.bytes, f * k + c);
      put(out, s / static_cast<float>(k));
    }
    return out;
  }
  // Replaced by a real count at once, as `buffers` is not empty here.
  std::size_t frames = SIZE_MAX;
  for (const auto& b : buffers) frames = std::min(frames, b.bytes.size() / 4);
  const auto count = static_cast<float>(buffers.size());
  out.reserve(frames * 4);
  for (std::size_t f = 0; f < frames; ++f) {
    float s = -0.0f;
    for (const auto& b : buffers) s += sample_at(b.bytes, f);
    put(out, s / count);
  }
  return out;
}

namespace {

// The parent of `pid` from /proc, or -1.
pid_t parent_of(pid_t pid) {
  auto stat = base::read_file("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return -1;
  // The name in parentheses may hold anything, so read after its last ')'.
  auto close = stat->rfind(')');
  // The state letter and the blank after it must exist. For `7 (a) b) S 42 1` the scan stops after
  // S and strtol reads 42.
  if (close == std::string::npos || close + 4 > stat->size()) return -1;
  // ") S ppid ..."
  const char* p = stat->c_str() + close + 2;
  while (*p && *p != ' ') ++p;
  return static_cast<pid_t>(std::strtol(p, nullptr, 10));
}

}  // namespace

bool is_self_or_descendant(pid_t pid) {
  const pid_t self = getpid();
  // Ends at pid 1, at the -1 of an unreadable entry, or after 64 steps.
  for (int depth = 0; pid > 1 && depth < 64; ++depth) {
    if (pid == self) return true;
    pid = parent_of(pid);
  }
  return false;
}

}  // namespace platform::audio
