#pragma once
// The one source of random bytes: the kernel's CSPRNG (getrandom, /dev/urandom where the call is
// missing). Tokens, nonces and temporary names must never be predictable, so when the kernel gives
// no random bytes at all the program stops with one "[random]" line instead of going on.
//
// Thread-safety: every function may be called from any thread.

#include <cstdint>
#include <span>
#include <string>

namespace base {

void random_bytes(std::span<std::uint8_t> out);

template <class T>
T random_value() {
  T value{};
  random_bytes({reinterpret_cast<std::uint8_t*>(&value), sizeof value});
  return value;
}

// A random version 4 UUID as 32 lower-case hex digits without dashes.
[[nodiscard]] std::string random_uuid_hex();
// The same in its usual form, 8-4-4-4-12 lower-case hex digits.
[[nodiscard]] std::string random_uuid();
// `bytes` random bytes as 2 × `bytes` lower-case hex digits.
[[nodiscard]] std::string random_hex(std::size_t bytes);

}  // namespace base
