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
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/little_endian.h"
#include "base/xxh64.h"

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

inline std::uint32_t load32(const std::uint8_t* p) { return base::le32({reinterpret_cast<const char*>(p), 4}, 0); }
inline std::uint64_t load64(const std::uint8_t* p) { return base::le64({reinterpret_cast<const char*>(p), 8}, 0); }

// The checksum of every decompressed value and the key hash of the index.
inline std::uint64_t xxh64(const std::uint8_t* p, std::size_t len, std::uint64_t seed) {
  return base::xxh64({reinterpret_cast<const char*>(p), len}, seed);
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
