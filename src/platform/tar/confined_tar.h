#pragma once
// Tar archives read with libarchive: the one read loop (`Reader`) that the unpacker here, the
// self-update's installer and the archive jobs share, each with its own policy and texts, and the
// reading of entry paths that every unpacker shares. `unpack` writes the entries inside a
// target folder through archive_write_disk: modification times and permission bits (limited to
// 0777) applied, no owners or extended attributes, an existing file of the same name replaced,
// and the confinement: leading "/" and "." components dropped, an entry with a ".." component
// skipped, no entry written through a link (one unpacked before included), hard links only to
// entries inside.
//
// Thread-safety: stateless; one call works on one archive; a Reader belongs to one thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

struct archive;
struct archive_entry;

namespace platform::tar {

// An entry's path read by "/" components, empty and "." ones left out.
struct EntryPath {
  std::vector<std::string> parts;
  bool absolute = false;    // it began with "/"
  bool has_parent = false;  // a ".." component
  // The parts joined by "/": the path inside the target folder ("" for the folder itself).
  [[nodiscard]] std::string relative() const;
};
[[nodiscard]] EntryPath read_entry_path(std::string_view raw);

// Pulls the archive's bytes: fills `out`, gives the count (0 at the end) or a failure text.
using Source = std::function<std::expected<std::size_t, std::string>(std::span<std::uint8_t> out)>;

// A tar archive read header by header. Failures are libarchive's own words (empty when it has
// none), which each caller puts in its own sentence.
class Reader {
 public:
  enum class Filters {
    None,      // the caller decompresses
    GzipZstd,  // gzip or zstd, told apart by their first bytes
  };
  // Whether a header libarchive read with a warning is an entry or a failure.
  enum class Warnings { Accept, Refuse };
  // Hands the reader its bytes (archive_read_open_memory, archive_read_open_fd, a callback).
  using Open = std::function<int(archive*)>;

  [[nodiscard]] static std::expected<Reader, std::string> open(Filters filters, const Open& open);
  // The same on a pulled source, which must outlive the reader.
  [[nodiscard]] static std::expected<Reader, std::string> open(Filters filters, const Source& source);

  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  // The next header; nullptr at the archive's end.
  [[nodiscard]] std::expected<archive_entry*, std::string> next(Warnings warnings);
  // The current entry's data block by block, each at its offset (a hole between two is not read);
  // a failure of `each` ends the read with it, a failed read with `read_failed` of libarchive's words.
  using Block = std::function<base::Status(std::span<const std::uint8_t> block, std::int64_t offset)>;
  [[nodiscard]] base::Status each_block(Warnings warnings, const Block& each,
                                        const std::function<std::string(std::string_view)>& read_failed);
  // libarchive's words about the last failure (empty when it has none).
  [[nodiscard]] std::string error_text() const;
  // The handle, for the data reads a caller makes itself.
  [[nodiscard]] archive* handle() const;

 private:
  struct State;
  explicit Reader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct UnpackHooks {
  // Before each entry header is read; a failure ends the unpacking with it (a cancel, say).
  std::function<base::Status()> before_entry;
  // After each entry written (or skipped).
  std::function<void()> after_entry;
};

// The archive from `source` into `target` (an existing folder). Reading stops at the archive's end
// blocks (with what the reader took ahead of them); the caller drains the rest of the source.
[[nodiscard]] base::Status unpack(const Source& source, const std::filesystem::path& target,
                                  const UnpackHooks& hooks = {});

}  // namespace platform::tar
