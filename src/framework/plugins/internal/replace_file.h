#pragma once
// Replacing a private file of the application whole through the atomic writer (a random
// temporary sibling, mode 0600, renamed over the target), so a reader sees the old file or the
// new one, never half of either. The folder is made when missing.
//
// Thread-safety: stateless; it blocks on disk, so call it off the main thread where it can.

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace framework::plugins::internal {

[[nodiscard]] base::Status replace_file(const std::filesystem::path& target, std::string_view text);

}  // namespace framework::plugins::internal
