// The layout of a packed asset blob, shared by the packer (tools/asset_pack, run at build time)
// and the asset source that reads the blob from the program image (assets.h). One blob is one
// front-end export: an exact-key perfect-hash index, the keys, each key followed directly by its
// Brotli stream, and the policy hashes.
//
// Layout (all integers little-endian, offsets from the start of the blob):
//   Header            64 bytes, below
//   displacements     bucket_count x {u32 d1, u32 d2}
//   entries           entry_count x Entry, in slot order
//   hash references   hash_count x {u32 offset, u32 length}: the script-asset hashes
//                     [script_hash_first, +script_hash_count), then every page's own hashes
//   data              per slot: the key's text, then its compressed value; then the hash texts
//
// Lookup (no probing): h1 = xxh64(key, seed), h2 = xxh64(key, seed ^ kSecondSeed);
// bucket = (h1 >> 32) % bucket_count; (d1, d2) = displacements[bucket];
// slot = (d2 + u32(h1) * d1 + u32(h2)) % entry_count (32-bit wrapping arithmetic); the entry in
// that slot holds the key or the key is absent.
//
// Thread-safety: constants and pure functions.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace app_config::asset_format {

inline constexpr std::array<char, 8> kMagic = {'A', 'M', 'B', 'R', 'A', 'S', 'T', '1'};
inline constexpr std::uint64_t kSecondSeed = 0x5bd1e9955bd1e995ull;
inline constexpr std::size_t kHeaderSize = 64;
inline constexpr std::size_t kEntrySize = 40;
inline constexpr std::size_t kDisplacementSize = 8;
inline constexpr std::size_t kHashRefSize = 8;
// Keys per bucket of the perfect hash.
inline constexpr std::uint32_t kBucketLoad = 5;

// Header field offsets.
enum HeaderField : std::size_t {
  kMagicAt = 0,
  kEntryCountAt = 8,
  kBucketCountAt = 12,
  kSeedAt = 16,
  kDisplacementsAt = 24,
  kEntriesAt = 28,
  kHashRefsAt = 32,
  kHashCountAt = 36,
  kScriptHashFirstAt = 40,
  kScriptHashCountAt = 44,
  kBlobSizeAt = 48,
};

// Entry field offsets: where the key and the compressed value lie, the decompressed length and
// its xxh64 checksum (seed 0), and the range of the page's own hashes in the hash references.
enum EntryField : std::size_t {
  kKeyOffsetAt = 0,
  kKeyLengthAt = 4,
  kValueOffsetAt = 8,
  kValueLengthAt = 12,
  kRawLengthAt = 16,
  kPageHashFirstAt = 20,
  kPageHashCountAt = 24,
  kChecksumAt = 32,
};

inline std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}
inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

// XXH64 (the published algorithm): the checksum of every decompressed value and the key hash of
// the index.
inline std::uint64_t xxh64(const std::uint8_t* p, std::size_t len, std::uint64_t seed) {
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
  const std::uint8_t* end = p + len;
  std::uint64_t h;
  if (len >= 32) {
    std::uint64_t v1 = seed + P1 + P2, v2 = seed + P2, v3 = seed, v4 = seed - P1;
    const std::uint8_t* limit = end - 32;
    do {
      v1 = round(v1, load64(p));
      v2 = round(v2, load64(p + 8));
      v3 = round(v3, load64(p + 16));
      v4 = round(v4, load64(p + 24));
      p += 32;
    } while (p <= limit);
    h = std::rotl(v1, 1) + std::rotl(v2, 7) + std::rotl(v3, 12) + std::rotl(v4, 18);
    h = merge(h, v1);
    h = merge(h, v2);
    h = merge(h, v3);
    h = merge(h, v4);
  } else {
    h = seed + P5;
  }
  h += static_cast<std::uint64_t>(len);
  for (; p + 8 <= end; p += 8) {
    h ^= round(0, load64(p));
    h = std::rotl(h, 27) * P1 + P4;
  }
  if (p + 4 <= end) {
    h ^= static_cast<std::uint64_t>(load32(p)) * P1;
    h = std::rotl(h, 23) * P2 + P3;
    p += 4;
  }
  for (; p < end; ++p) {
    h ^= static_cast<std::uint64_t>(*p) * P5;
    h = std::rotl(h, 11) * P1;
  }
  h ^= h >> 33;
  h *= P2;
  h ^= h >> 29;
  h *= P3;
  h ^= h >> 32;
  return h;
}

struct KeyHash {
  std::uint32_t g, f1, f2;
};

inline KeyHash key_hash(std::string_view key, std::uint64_t seed) {
  auto* p = reinterpret_cast<const std::uint8_t*>(key.data());
  std::uint64_t h1 = xxh64(p, key.size(), seed);
  std::uint64_t h2 = xxh64(p, key.size(), seed ^ kSecondSeed);
  return {static_cast<std::uint32_t>(h1 >> 32), static_cast<std::uint32_t>(h1), static_cast<std::uint32_t>(h2)};
}

inline std::uint32_t displace(std::uint32_t f1, std::uint32_t f2, std::uint32_t d1, std::uint32_t d2) {
  return d2 + f1 * d1 + f2;
}

}  // namespace app_config::asset_format
