#pragma once
// What the crash handlers and the crash child say to each other over their socket: a CrashNote
// when a fatal signal came, otherwise the scope as a JSON text of at most kMaxMessage bytes.

#include <cstddef>
#include <cstdint>

namespace update_and_reporting::crash_reporter::internal {

inline constexpr std::uint32_t kMagic = 0x63726173;  // "cras"
inline constexpr std::size_t kMaxMessage = 1u << 20;

// What a handler can send without allocating.
struct CrashNote {
  std::uint32_t magic;
  std::int32_t pid;
  std::int32_t tid;
  std::int32_t signo;
  std::int32_t code;
  std::uint64_t address;
};

}  // namespace update_and_reporting::crash_reporter::internal
