#pragma once
// OLE2 compound files (xls, doc, msg, ppt) read from memory: the directory of storages and streams,
// and a stream's bytes by path.
//
// Everything is checked against the file: sector chains are followed with loop and range checks,
// the directory tree is walked with each entry visited at most once, and a stream read yields at
// most the caller's cap and never more than the stream's declared size (a chain too short for that
// size is a read error). Hostile files give an error value, never a crash or unbounded memory.
//
// Thread-safety: a CompoundFile is immutable after open; its const members may be used from any
// thread while the bytes it was opened on stay alive.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace office_formats {

struct Ole2Entry {
  enum class Kind { Root, Storage, Stream };
  Kind kind = Kind::Stream;
  std::string name;  // UTF-8 from the stored UTF-16 name, "WordDocument"
  std::string path;  // names from below the root joined by '/', "__attach_version1.0_#00000000/x"; "" for the root
  std::uint64_t size = 0;    // the declared stream size (0 for storages)
  std::uint32_t id = 0;      // index in the directory
  std::uint32_t parent = 0;  // index of the storage holding it (the root's own index for the root)
};

// True when the bytes start with the compound file signature D0 CF 11 E0 A1 B1 1A E1.
[[nodiscard]] bool has_ole2_signature(std::string_view bytes);

// A compound file over bytes the caller keeps alive for the object's lifetime (they are not copied).
class CompoundFile {
 public:
  // Fails with a short English reason ("not an OLE2 compound file", "FAT sector out of range", …).
  [[nodiscard]] static base::Result<CompoundFile> open(std::string_view bytes);

  // The root first, then every entry reachable from it, depth first: a storage's children in
  // directory-tree order, each child storage's contents right after it.
  [[nodiscard]] std::span<const Ole2Entry> entries() const { return entries_; }
  // The entry at `path` ("" is the root); names compare case-insensitively (ASCII), as OLE2 does.
  [[nodiscard]] const Ole2Entry* find(std::string_view path) const;
  // The direct children of the storage at `storage_path`; empty when it is none.
  [[nodiscard]] std::vector<const Ole2Entry*> children(std::string_view storage_path) const;
  [[nodiscard]] bool has_stream(std::string_view path) const;

  // The stream's first min(size, cap) bytes. Fails when there is no such stream or its chain is
  // broken, loops, or ends before that many bytes.
  [[nodiscard]] base::Result<std::string> read(std::string_view stream_path, std::size_t cap) const;
  [[nodiscard]] base::Result<std::string> read(const Ole2Entry& stream, std::size_t cap) const;

 private:
  CompoundFile() = default;
  [[nodiscard]] base::Result<std::string> read_chain(std::uint32_t start, std::uint64_t bytes, bool mini) const;

  std::string_view bytes_;
  std::uint32_t sector_size_ = 512;
  std::uint32_t mini_sector_size_ = 64;
  std::uint32_t mini_cutoff_ = 4096;
  std::uint64_t sector_count_ = 0;  // in the file, a last one cut short included
  std::vector<std::uint32_t> fat_;
  std::vector<std::uint32_t> mini_fat_;
  std::vector<std::uint32_t> mini_stream_sectors_;  // the root's chain, which holds the mini stream
  std::uint64_t mini_stream_size_ = 0;
  std::vector<Ole2Entry> entries_;
  // Where each entry's data starts (its first sector), by directory index.
  std::vector<std::uint32_t> starts_;
};

}  // namespace office_formats
