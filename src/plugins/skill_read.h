#pragma once
// The text of one file of an installed plugin's copy, named by a path relative to its install
// folder and confined to it: what the front end opens a skill with. Trust and switches are not
// consulted; the file is read from one descriptor under a 1 MiB cap and must be UTF-8.
//
// Thread-safety: reads only; any number at once.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace framework {
class App;
}

namespace plugins {

inline constexpr std::size_t kSkillFileCap = 1'048'576;

[[nodiscard]] base::Result<std::string> skill_read_inner(const framework::App& app, std::string_view name,
                                                         std::string_view rel_path);

// Opens `file`, a path below the canonical `root`, for reading without leaving `root`: a link
// swapped in on the way after the file was confined cannot lead out of it.
[[nodiscard]] base::Result<base::UniqueFd> open_in_plugin(const std::filesystem::path& root,
                                                          const std::filesystem::path& file);

}  // namespace plugins
