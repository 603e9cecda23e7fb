#pragma once
// The record of one file as the workspace commands answer it (ZorivuFileInfo) and its JSON form.
//
// Thread-safety: stateless; file_info reads metadata, so call it from a blocking worker.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace fs_records {

struct ZorivuFileInfo {
  std::string path;
  std::string name;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified_ms;
};

// The keys "path", "name", "isDir", "size", "modifiedMs", in that order, as a JSON object text
// without its closing brace, so that records that extend it can append their own keys.
[[nodiscard]] std::string file_info_members(const ZorivuFileInfo& info);
[[nodiscard]] std::string file_info_json(const ZorivuFileInfo& info);

[[nodiscard]] std::string path_text(const std::filesystem::path& path);
[[nodiscard]] ZorivuFileInfo file_info_of(const std::filesystem::path& path, const struct stat& st);
// Follows links; errors are the platform's plain text.
[[nodiscard]] base::Result<ZorivuFileInfo> file_info(const std::filesystem::path& path);
[[nodiscard]] std::optional<std::uint64_t> modified_ms(const struct stat& st);

}  // namespace fs_records
