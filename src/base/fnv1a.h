// FNV-1a, 64 bits: a fast check sum of bytes for spotting accidental change, never an
// integrity check against a party that chooses the bytes. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace base {

[[nodiscard]] constexpr std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  return h;
}

}  // namespace base
