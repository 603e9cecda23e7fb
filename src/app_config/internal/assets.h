// The asset source: the front end's files, Brotli-compressed inside the program image,
// behind the framework's asset interface — get by key, iterate, policy hashes by page key.
//
// The table is made at build time by tools/asset_pack from the front-end folder (CMake cache
// variable AMBREL_FRONTEND_DIR, default frontend/) and linked with .incbin; `embedded_assets()` is
// that table. `AssetSource::from_blob` reads any packed blob (tests use a fixture export and
// corrupted copies).
//
// Thread-safety: an AssetSource is an immutable view of read-only memory; every member may be
// called from any thread at the same time. Nothing is cached: each `get` decompresses anew into a
// buffer of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace app_config {

class AssetSource {
 public:
  struct Entry {
    std::string_view key;                      // begins with "/"
    std::span<const std::uint8_t> compressed;  // one complete Brotli stream
  };

  // Checks the blob's layout (every offset in bounds); the blob must outlive the source.
  static base::Result<AssetSource> from_blob(std::span<const std::uint8_t> blob);

  // The decompressed bytes of the entry whose key equals `key` exactly ("/" added in front when
  // missing), or nothing. A corrupt or cut stream, or one that decodes to other bytes than were
  // packed (length and checksum recorded at pack time), counts as missing.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;

  // Whether `key` (normalised as for `get`) has an entry; decompresses nothing.
  bool contains(std::string_view key) const;

  // All entries in slot order: entry(0) .. entry(size() - 1).
  std::size_t size() const { return count_; }
  Entry entry(std::size_t slot) const;

  // The page's own inline-script hashes (none for a key that is not a page), then every
  // script-asset hash; each "'sha256-<Base64>'". Borrowed from the blob.
  std::vector<std::string_view> policy_hashes(std::string_view key) const;
  // The script-asset hashes alone (one per ".js"/".mjs" entry).
  std::vector<std::string_view> script_hashes() const;
  // The page's own hashes alone.
  std::vector<std::string_view> page_hashes(std::string_view key) const;

  std::span<const std::uint8_t> blob() const { return blob_; }

 private:
  AssetSource() = default;
  // The slot of `key` (already with its leading "/"), or nothing.
  std::optional<std::size_t> find(std::string_view key) const;
  const std::uint8_t* entry_at(std::size_t slot) const;
  std::string_view hash_at(std::size_t ref) const;

  std::span<const std::uint8_t> blob_;
  std::size_t count_ = 0;
  std::size_t buckets_ = 0;
  std::uint64_t seed_ = 0;
  std::size_t displacements_ = 0;
  std::size_t entries_ = 0;
  std::size_t hash_refs_ = 0;
  std::size_t script_hash_first_ = 0;
  std::size_t script_hash_count_ = 0;
};

// The table linked into the program from the front-end folder. Its layout is checked once; a
// broken table (a build fault) ends the process with a fatal "[assets]" line.
const AssetSource& embedded_assets();

// Decompresses one Brotli stream through 4096-byte input and output windows into a buffer sized
// `expected_size`; nothing when the stream is corrupt, cut, followed by extra bytes, or decodes to
// a different length or checksum (xxh64, seed 0). Exposed for the tests and the benchmark.
std::optional<std::vector<std::uint8_t>> decompress_brotli(std::span<const std::uint8_t> stream,
                                                           std::size_t expected_size, std::uint64_t expected_checksum);

}  // namespace app_config
