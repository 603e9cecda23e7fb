#pragma once
// A plugin folder listed and condensed. `walk` lists every file and folder below the root in
// byte order of their relative paths, fencing links: a link must resolve to a regular file
// inside the root and is listed with its target's data and metadata; ".git" at any depth and
// ".staging-*" at the top are left out. `content_sha` is the SHA-256 over the files' paths,
// sizes and bytes, kept in a process-wide cache keyed by the root and a metadata fingerprint
// once the tree has been still for 2 s (read on base::clock()).
//
// Thread-safety: `walk` shares nothing; `content_sha` may run for any roots at once: the cache's
// mutex is held for the look-up and the update only, never while files are read, and is taken
// after `lock_state()` (state.h), never before it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace plugins {

inline constexpr std::size_t kMaxWalkDepth = 24;
inline constexpr std::size_t kMaxWalkEntries = 20'000;
inline constexpr std::uint64_t kMaxWalkBytes = 209'715'200;

struct WalkEntry {
  std::string rel;                  // "/"-joined names, invalid UTF-8 as U+FFFD
  std::filesystem::path data_path;  // the entry itself, or a link's canonical target
  std::uint64_t size = 0;           // 0 for a folder
  unsigned __int128 modified = 0;   // nanoseconds since 1970; 0 when unknown or earlier
  std::int64_t ctime_sec = 0;
  std::int64_t ctime_nsec = 0;
  std::uint64_t inode = 0;
  // Not hashed: what the copy checks the file it opens against, and the bits it gives the copy.
  std::uint64_t device = 0;
  std::uint32_t mode = 0;
  bool is_folder = false;
};

// The sorted list, or the first problem's text; never a part of it.
[[nodiscard]] base::Result<std::vector<WalkEntry>> walk(const std::filesystem::path& root);
// The recursive step: reads `folder` (relative path `prefix`, `depth` below root) into `entries`.
[[nodiscard]] base::Status walk_into(const std::filesystem::path& root, const std::filesystem::path& folder,
                                     std::string_view prefix, std::size_t depth, std::vector<WalkEntry>& entries,
                                     std::uint64_t& total);

// 64 lower-case hex digits over the walked metadata (paths, sizes, times, inodes).
[[nodiscard]] std::string fingerprint_of(const std::vector<WalkEntry>& entries);
// 64 lower-case hex digits over the files' paths, walked sizes and bytes. Each file is opened
// without following a link and must still hold exactly its walked size, else
// "„<rel>“ hat sich beim Lesen geändert.".
[[nodiscard]] base::Result<std::string> digest_of(const std::vector<WalkEntry>& entries);
// walk, then the cached digest for an unchanged fingerprint, else digest_of.
[[nodiscard]] base::Result<std::string> content_sha(const std::filesystem::path& root);

// What the cache holds for `root` (compared by components), for tests.
[[nodiscard]] std::optional<std::string> cached_digest_for_testing(const std::filesystem::path& root);

}  // namespace plugins
