#pragma once
// Unpacking one verified download: a zstd stream (frames one after another, window at most
// 128 MiB) decompressed either to one file ("raw") or read as a tar archive into a folder
// ("tar"), with every decompressed byte counted and hashed on the way, so no file unpacks to
// more than the manifest announces and nothing is read twice.
//
// Thread-safety: blocks the calling thread; the cancel flag is only read, between chunks (raw)
// or entries (tar).

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>

#include "base/wake_fd.h"
#include "base/sha256.h"
#include "doc_runtime/internal/error.h"
#include "doc_runtime/protocol/internal/manifest.h"

namespace doc_runtime::install::extract {

using doc_runtime::protocol::manifest::FileEntry;
using CancelFlag = base::CancelFlag;
// The decompressed bytes of this file so far.
using Progress = std::function<void(std::uint64_t)>;

// A reader of decompressed bytes, pulled in pieces.
class Reader {
 public:
  virtual ~Reader() = default;
  // Up to out.size() bytes; 0 at the end; an error text on failure.
  [[nodiscard]] virtual std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) = 0;
};

// The zstd reader over the downloaded file. io_error "Die Laufzeit konnte nicht entpackt werden: {}".
[[nodiscard]] std::expected<std::unique_ptr<Reader>, DocRuntimeError> decoder(const std::filesystem::path& file);

// Sees every byte the inner reader gives: counts it into `counter` (the caller's, so progress can
// be read while the tar reader owns this one) and hashes it; past `limit` it fails with
// "rawSize exceeded" and hashes nothing more.
class HashingReader : public Reader {
 public:
  HashingReader(std::unique_ptr<Reader> inner, std::shared_ptr<std::atomic<std::uint64_t>> counter,
                std::uint64_t limit);
  [[nodiscard]] std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override;
  [[nodiscard]] base::Sha256& hash() { return hash_; }

 private:
  std::unique_ptr<Reader> inner_;
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
  base::Sha256 hash_;
  std::uint64_t limit_;
};

// Count equal to rawSize and digest equal to rawSha256 (either case), else checksum_mismatch
// "Der entpackte Inhalt von {name} stimmt nicht mit dem Manifest überein."
[[nodiscard]] std::expected<void, DocRuntimeError> verify(base::Sha256& hash, std::uint64_t count,
                                                          const FileEntry& entry);

// The stream into `output` (replaced), flushed, then verified.
[[nodiscard]] std::expected<void, DocRuntimeError> decompress_raw(const std::filesystem::path& download,
                                                                  const std::filesystem::path& output,
                                                                  const FileEntry& entry, const CancelFlag& cancel,
                                                                  const Progress& progress);

// The archive into `target` (which must exist) by the confined tar rules (platform/tar): leading
// "/" and "." dropped, ".." entries skipped, links never followed out, hard links only inside,
// times kept, modes limited to 0777, no owners. The rest of the stream after the archive is read
// and counted too, then verified.
[[nodiscard]] std::expected<void, DocRuntimeError> extract_tar(const std::filesystem::path& download,
                                                               const std::filesystem::path& target,
                                                               const FileEntry& entry, const CancelFlag& cancel,
                                                               const Progress& progress);

}  // namespace doc_runtime::install::extract
