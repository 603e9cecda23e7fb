// XXH64, the published 64-bit xxHash: a fast seeded hash for check sums and hash tables built at
// build time, never a defence against a party that chooses the bytes. Pure; safe from any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/little_endian.h"

namespace base {

[[nodiscard]] inline std::uint64_t xxh64(std::string_view bytes, std::uint64_t seed = 0) {
  constexpr std::uint64_t P1 = 0x9E3779B185EBCA87ull, P2 = 0xC2B2AE3D27D4EB4Full, P3 = 0x165667B19E3779F9ull,
                          P4 = 0x85EBCA77C2B2AE63ull, P5 = 0x27D4EB2F165667C5ull;
  auto round = [](std::uint64_t acc, std::uint64_t input) {
    acc += input * P2;
    acc = std::rotl(acc, 31);
    return acc * P1;
  };
  auto merge = [&](std::uint64_t acc, std::uint64_t v) {
    acc ^= round(0, v);
    return acc * P1 + P4;
  };
  const std::size_t len = bytes.size();
  std::size_t at = 0;
  std::uint64_t h;
  if (len >= 32) {
    std::uint64_t v1 = seed + P1 + P2, v2 = seed + P2, v3 = seed, v4 = seed - P1;
    do {
      v1 = round(v1, le64(bytes, at));
      v2 = round(v2, le64(bytes, at + 8));
      v3 = round(v3, le64(bytes, at + 16));
      v4 = round(v4, le64(bytes, at + 24));
      at += 32;
    } while (at + 32 <= len);
    h = std::rotl(v1, 1) + std::rotl(v2, 7) + std::rotl(v3, 12) + std::rotl(v4, 18);
    h = merge(h, v1);
    h = merge(h, v2);
    h = merge(h, v3);
    h = merge(h, v4);
  } else {
    h = seed + P5;
  }
  h += static_cast<std::uint64_t>(len);
  for (; at + 8 <= len; at += 8) {
    h ^= round(0, le64(bytes, at));
    h = std::rotl(h, 27) * P1 + P4;
  }
  if (at + 4 <= len) {
    h ^= static_cast<std::uint64_t>(le32(bytes, at)) * P1;
    h = std::rotl(h, 23) * P2 + P3;
    at += 4;
  }
  for (; at < len; ++at) {
    h ^= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at])) * P5;
    h = std::rotl(h, 11) * P1;
  }
  h ^= h >> 33;
  h *= P2;
  h ^= h >> 29;
  h *= P3;
  h ^= h >> 32;
  return h;
}

}  // namespace base
