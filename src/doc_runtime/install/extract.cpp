/*
 * Turns one downloaded zstd file into checked content on disk, either as a single raw file or as
 * an unpacked tar tree. Both ways pull bytes through the reader that decoder() builds, count and
 * hash them as they pass, and stop once the count exceeds the manifest's raw_size. Length and
 * SHA-256 are compared last, in verify(), after content has already been written, so the output
 * may be used only when the call succeeded.
 */
#include "doc_runtime/install/internal/extract.h"

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <vector>

#include "base/ascii.h"
#include "base/hex.h"
#include "base/io_error.h"
#include "base/unique_fd.h"
#include "doc_runtime/install/internal/download.h"
#include "platform/tar/confined_tar.h"

namespace doc_runtime::install::extract {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBuffer = 256 * 1024;
// Base-2 logarithm of the largest window a frame may ask for: 2^27 bytes are 128 MiB. A frame that
// needs more makes read() fail instead of making the decoder allocate it.
constexpr int kWindowLogMax = 27;
// Only gives the tar unpacker a reason to stop; extract_tar answers its caller with
// download::cancelled() instead.
constexpr std::string_view kCancelled = "cancelled by the installer";

DocRuntimeError unpack_error(std::string_view reason) {
  return DocRuntimeError{DocErrorCode::IoError, "Die Laufzeit konnte nicht entpackt werden: " + std::string(reason)};
}

DocRuntimeError mismatch(const FileEntry& entry) {
  return DocRuntimeError{DocErrorCode::ChecksumMismatch,
                         "Der entpackte Inhalt von " + entry.name + " stimmt nicht mit dem Manifest überein."};
}

struct DctxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// zstd over a buffered read of the file; frames follow one another as one stream.
class ZstdReader : public Reader {
 public:
  ZstdReader(base::UniqueFd fd, std::unique_ptr<ZSTD_DCtx, DctxFree> dctx)
      : fd_(std::move(fd)), dctx_(std::move(dctx)), in_(ZSTD_DStreamInSize()) {}

  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    // 0 also means end of stream, so a caller that loops until 0 must pass a buffer with room.
    if (out.empty()) return 0;
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    // Goes on until at least one byte comes out: input such as a frame header can be consumed
    // without output, and returning 0 then would look like the end.
    for (;;) {
      // Refills only after the decoder has taken the whole buffer, because input_ points into in_
      // and a new read overwrites it.
      if (input_.pos == input_.size && !eof_) {
        ssize_t r;
        do r = ::read(fd_.get(), in_.data(), in_.size());
        while (r < 0 && errno == EINTR);
        if (r < 0) return std::unexpected(base::IoError::last().text());
        if (r == 0) eof_ = true;
        input_ = ZSTD_inBuffer{in_.data(), static_cast<std::size_t>(r), 0};
      }
      if (input_.pos == input_.size && eof_) {
        // Input done: a frame begun and not ended is a cut stream.
        if (in_frame_) {
          // With no input left this call can only flush what the decoder still holds. Each read
          // returns what fitted; the error comes once nothing more appears and the frame is still
          // open.
          const std::size_t ret = ZSTD_decompressStream(dctx_.get(), &output, &input_);
          if (ZSTD_isError(ret)) return std::unexpected(std::string(ZSTD_getErrorName(ret)));
          in_frame_ = ret != 0;
          if (output.pos > 0) return output.pos;
          if (in_frame_) return std::unexpected(std::string("the zstd stream ends inside a frame"));
        }
        // Reached only with output.pos at 0, the regular end. An empty file ends here as well,
        // without an error; the size check in verify() has to notice it.
        return output.pos;
      }
      const std::size_t ret = ZSTD_decompressStream(dctx_.get(), &output, &input_);
      if (ZSTD_isError(ret)) return std::unexpected(std::string(ZSTD_getErrorName(ret)));
      // zstd returns 0 only when a frame is fully decoded and flushed. Input left after that
      // starts the next frame on the following call.
      in_frame_ = ret != 0;
      if (output.pos > 0) return output.pos;
    }
  }

 private:
  base::UniqueFd fd_;
  std::unique_ptr<ZSTD_DCtx, DctxFree> dctx_;
  std::vector<std::uint8_t> in_;
  ZSTD_inBuffer input_{nullptr, 0, 0};
  bool eof_ = false;
  bool in_frame_ = false;
};

}  // namespace

std::expected<std::unique_ptr<Reader>, DocRuntimeError> decoder(const fs::path& file) {
  base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(unpack_error(base::IoError::last().text()));
  std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return std::unexpected(unpack_error("the zstd decoder cannot be created"));
  const std::size_t set = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kWindowLogMax);
  if (ZSTD_isError(set)) return std::unexpected(unpack_error(ZSTD_getErrorName(set)));
  return std::make_unique<ZstdReader>(std::move(fd), std::move(dctx));
}

HashingReader::HashingReader(std::unique_ptr<Reader> inner, std::shared_ptr<std::atomic<std::uint64_t>> counter,
                             std::uint64_t limit)
    : inner_(std::move(inner)), counter_(std::move(counter)), limit_(limit) {}

std::expected<std::size_t, std::string> HashingReader::read(std::span<std::uint8_t> out) {
  auto got = inner_->read(out);
  if (!got) return got;
  // fetch_add gives the old value, so the chunk is added again to get the new total. The counter
  // moves before the limit test and stays above the limit after a failure, which by_count in
  // extract_tar relies on.
  const std::uint64_t now = counter_->fetch_add(*got) + *got;
  if (now > limit_) return std::unexpected(std::string("rawSize exceeded"));
  hash_.update(std::span<const std::uint8_t>(out.data(), *got));
  return got;
}

// Finishes the hash, so it comes after the last update. The digest comparison ignores ASCII case:
// a manifest with "AB12" matches a computed "ab12".
std::expected<void, DocRuntimeError> verify(base::Sha256& hash, std::uint64_t count, const FileEntry& entry) {
  const std::string digest = base::hex_lower(hash.finish());
  if (count != entry.raw_size || !base::ascii_iequals(digest, entry.raw_sha256))
    return std::unexpected(mismatch(entry));
  return {};
}

std::expected<void, DocRuntimeError> decompress_raw(const fs::path& download, const fs::path& output,
                                                    const FileEntry& entry, const CancelFlag& cancel,
                                                    const Progress& progress) {
  auto reader = decoder(download);
  if (!reader) return std::unexpected(reader.error());
  // O_TRUNC drops the content of an earlier attempt, and O_NOFOLLOW makes the open fail when the
  // last path component is a symbolic link.
  base::UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!out) return std::unexpected(unpack_error(base::IoError::last().text()));
  base::Sha256 hash;
  std::uint64_t count = 0;
  std::vector<std::uint8_t> buffer(kBuffer);
  for (;;) {
    if (cancel.load()) return std::unexpected(download::cancelled());
    auto got = (*reader)->read(buffer);
    if (!got) return std::unexpected(unpack_error(got.error()));
    if (*got == 0) break;
    // Counted before writing: with raw_size 1000 and 900 bytes written, a chunk of 200 gives 1100
    // and is refused, so the file stays at 900.
    count += *got;
    // Past the announced size nothing more reaches the disk.
    if (count > entry.raw_size) return std::unexpected(mismatch(entry));
    const std::string_view chunk(reinterpret_cast<const char*>(buffer.data()), *got);
    hash.update(chunk);
    if (int e = base::write_all(out.get(), chunk); e != 0) return std::unexpected(unpack_error(base::os_error_text(e)));
    if (progress) progress(count);
  }
  // Write errors may surface only at the sync or the close, so both results are checked. release()
  // hands the descriptor over, which keeps the destructor from closing it a second time.
  if (::fdatasync(out.get()) != 0) return std::unexpected(unpack_error(base::IoError::last().text()));
  if (::close(out.release()) != 0) return std::unexpected(unpack_error(base::IoError::last().text()));
  return verify(hash, count, entry);
}

std::expected<void, DocRuntimeError> extract_tar(const fs::path& download, const fs::path& target,
                                                 const FileEntry& entry, const CancelFlag& cancel,
                                                 const Progress& progress) {
  auto reader = decoder(download);
  if (!reader) return std::unexpected(reader.error());
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  HashingReader hashing(std::move(*reader), counter, entry.raw_size);
  bool stopped = false;
  // The unpacker reports a failed source as plain text, so the counter decides the kind of error:
  // above raw_size it is a checksum mismatch, otherwise an unpacking error.
  auto by_count = [&](std::string_view text) {
    return counter->load() > entry.raw_size ? mismatch(entry) : unpack_error(text);
  };
  platform::tar::UnpackHooks hooks;
  // The flag is polled here and not inside an entry. stopped records that the failure came from
  // this hook, so a real tar error is not reported as a cancel.
  hooks.before_entry = [&]() -> base::Status {
    if (!cancel.load()) return {};
    stopped = true;
    return base::fail(std::string(kCancelled));
  };
  hooks.after_entry = [&] {
    if (progress) progress(counter->load());
  };
  const platform::tar::Source source = [&](std::span<std::uint8_t> out) { return hashing.read(out); };
  if (auto unpacked = platform::tar::unpack(source, target, hooks); !unpacked) {
    if (stopped) return std::unexpected(download::cancelled());
    return std::unexpected(by_count(unpacked.error()));
  }
  // The closing blocks and whatever follows count too: the digest covers the whole stream.
  std::vector<std::uint8_t> rest(64 * 1024);
  for (;;) {
    auto got = hashing.read(rest);
    if (!got) return std::unexpected(by_count(got.error()));
    if (*got == 0) break;
  }
  return verify(hashing.hash(), counter->load(), entry);
}

}  // namespace doc_runtime::install::extract
