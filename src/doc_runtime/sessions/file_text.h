#pragma once
// The path and text arithmetic of session file operations: model-side path segments, lexical
// normalisation, link resolution of a path whose tail may not exist yet, numbered text views,
// upload names and their numbered variants, and the folder size the session quota adds up.
//
// Thread-safety: pure functions, except canonicalize_lenient and dir_size, which only read the
// file system.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"

struct stat;

namespace doc_runtime::files {

// The segments of a model-side path: backslashes read as "/", the text must begin with "/", empty
// segments and "." dropped, ".." removes the segment before it; nothing when it climbs above "/".
[[nodiscard]] std::optional<std::vector<std::string>> vm_segments(std::string_view path);

// "." dropped and ".." taking the last component away, without touching the disk; nothing when a
// ".." has nothing left to remove.
[[nodiscard]] std::optional<std::filesystem::path> normalize_lexically(const std::filesystem::path& path);

// The path with the links of its longest existing leading part resolved and the missing rest
// appended as written; the last resolution error when no leading part exists.
[[nodiscard]] std::expected<std::filesystem::path, base::IoError> canonicalize_lenient(
    const std::filesystem::path& path);

// Calls `visit` with the path and status of every regular file below `folder`, links never
// followed, folders read down to `max_depth` levels below it; what cannot be read is passed over.
// A false answer ends the walk.
void walk_regular_files(const std::filesystem::path& folder, int max_depth,
                        const std::function<bool(const std::filesystem::path&, const struct stat&)>& visit);

// The bytes of all regular files below `folder`, links never followed, folders read down to 32
// levels below it; what cannot be read counts nothing. Saturates instead of wrapping.
[[nodiscard]] std::uint64_t dir_size(const std::filesystem::path& folder);

struct Numbered {
  std::string content;
  std::uint64_t total_lines = 0;
  bool truncated = false;
};
// Lines "{:>6}\t{}\n" from range_start to range_end (1-based; 0 or below, or an end past the
// last line, means the whole way), cut before the line that would pass 60,000 bytes.
[[nodiscard]] Numbered numbered(std::string_view text, std::optional<std::int64_t> range_start,
                                std::optional<std::int64_t> range_end);

inline constexpr std::size_t kNumberedMaxBytes = 60'000;

// A file name safe to store: the last path segment, control and seven reserved characters
// dropped, at most 120 characters, "datei" when nothing usable is left, "_" before a device name.
[[nodiscard]] std::string upload_name(std::string_view proposed);

// Attempt n of a name: the name itself for 1, else "stem (n).ext" or "name (n)".
[[nodiscard]] std::string numbered_name(std::string_view name, std::uint32_t n);

}  // namespace doc_runtime::files
