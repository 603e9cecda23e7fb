#pragma once
// Small file-system steps the configuration readers share: status with and without following
// links, a whole-file read with the system's error text, sorted folder entries.
//
// Thread-safety: stateless.

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/io_error.h"

namespace agent_config::internal {

[[nodiscard]] std::optional<struct stat> status_of(const std::filesystem::path& path);   // links followed
[[nodiscard]] std::optional<struct stat> lstatus_of(const std::filesystem::path& path);  // links not followed

// The whole file; the text "stream did not contain valid UTF-8" for bytes that are no UTF-8.
enum class Utf8 { Any, Required };
[[nodiscard]] std::expected<std::string, base::IoError> read_whole(const std::filesystem::path& path, Utf8 utf8);

// The names in a folder ("." and ".." left out), sorted by bytes; nullopt when it cannot be listed.
[[nodiscard]] std::optional<std::vector<std::string>> sorted_names(const std::filesystem::path& dir);

// Removes a tree without following links; failures are ignored.
void remove_tree(const std::filesystem::path& path);

}  // namespace agent_config::internal
