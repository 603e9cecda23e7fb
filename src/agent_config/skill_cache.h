#pragma once
// Read-only local copies of skills in "skill-cache" of the application-data folder: one folder per
// skill (files 0400, folders 0500) and beside it a marker "<name>.version" holding the stored version.
// Storing the version that is already there touches nothing; another version replaces the folder.
//
// Thread-safety: stores of one name are serialised within the process; different names run freely.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace framework {
class App;
}

namespace agent_config {

struct SkillCacheFile {
  std::string path, content;
};

[[nodiscard]] base::Result<std::filesystem::path> base_dir(const framework::App& app);
// Decodes the `files` argument: an array of {"path", "content"} records.
[[nodiscard]] base::Result<std::vector<SkillCacheFile>> files_from_json(std::string_view json_text);
[[nodiscard]] base::Result<std::filesystem::path> checked_relative(std::string_view path);
[[nodiscard]] base::Result<std::string> store_in(const std::filesystem::path& cache, std::string_view name,
                                                 std::string_view version, const std::vector<SkillCacheFile>& files);
// Permission changes over a tree without following links; failures are ignored.
void set_writable(const std::filesystem::path& path);
void set_read_only(const std::filesystem::path& path);

}  // namespace agent_config
