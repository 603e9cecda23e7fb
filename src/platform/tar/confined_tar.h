#pragma once
// Tar archives read with libarchive (tar format only, no filter: the caller decompresses) and the
// reading of entry paths that every unpacker here shares. `unpack` writes the entries inside a
// target folder through archive_write_disk: modification times and permission bits (limited to
// 0777) applied, no owners or extended attributes, an existing file of the same name replaced,
// and the confinement: leading "/" and "." components dropped, an entry with a ".." component
// skipped, no entry written through a link (one unpacked before included), hard links only to
// entries inside.
//
// Thread-safety: stateless; one call works on one archive.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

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
