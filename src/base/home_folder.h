#pragma once
// The user's home folder: HOME when it is set and not empty, else the account entry's folder.
//
// Thread-safety: reads the environment and the account database; safe from any thread.

#include <filesystem>
#include <optional>

namespace base {

[[nodiscard]] std::optional<std::filesystem::path> home_folder();

}  // namespace base
