#pragma once
// The user's configuration for every project: the two global roots (`.ambrel`, the product's, and
// `.vizari`, the agent program's) in the home folder with their commands, skills and agents, the
// personal skills written into `.ambrel/skills`, and the instruction files of the folders between
// the home folder and a project. Nothing is cached: every call looks at the file system afresh.
//
// Thread-safety: stateless functions; the skill writer works in a staging folder of its own and
// changes the visible skill folder only by renames.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace framework {
class App;
}

namespace agent_config {

inline constexpr std::string_view kHomeUnknown = "Das Benutzerverzeichnis konnte nicht ermittelt werden.";
inline constexpr std::uint64_t kMaxReadBytes = 524'288;
inline constexpr std::size_t kMaxListed = 200;

// --- roots and shared helpers ---------------------------------------------------------------

[[nodiscard]] base::Result<std::filesystem::path> home_dir(const framework::App& app);
// `.ambrel` for none, "" and "zorv", `.vizari` for "vizari"; the home folder is asked first.
[[nodiscard]] base::Result<std::filesystem::path> root_dir(const framework::App& app,
                                                           const std::optional<std::string>& root);
[[nodiscard]] base::Result<std::filesystem::path> root_in(const std::filesystem::path& home,
                                                          const std::optional<std::string>& root);
// The label of list records, ".ambrel" or ".vizari".
[[nodiscard]] base::Result<std::string> root_label(const std::optional<std::string>& root);
[[nodiscard]] std::string path_to_string(const std::filesystem::path& path);
// Trimmed of Unicode white space; refuses empty names, "/", "\", ".." and a leading ".".
[[nodiscard]] base::Result<std::string> checked_segment(std::string_view text);
// Through a temporary sibling renamed over the target; no permissions of an earlier file are kept.
[[nodiscard]] base::Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// --- the five synchronous commands ----------------------------------------------------------

struct GlobalConfigInfo {
  std::string path, instructions_path;
  bool exists = false;
  std::string vizari_path;
};
[[nodiscard]] std::string to_json(const GlobalConfigInfo& info);

struct GlobalConfigFile {
  std::string name, path;
  std::optional<std::string> folder;
  std::string root;
};
[[nodiscard]] std::string to_json(const std::vector<GlobalConfigFile>& files);

[[nodiscard]] GlobalConfigInfo info(const std::filesystem::path& home);
[[nodiscard]] base::Result<GlobalConfigInfo> ensure(const std::filesystem::path& home);
// Plain Markdown files and skill folders (a folder with a SKILL.md) of one subfolder.
[[nodiscard]] base::Result<std::vector<GlobalConfigFile>> list(const std::optional<std::filesystem::path>& home,
                                                               std::string_view sub,
                                                               const std::optional<std::string>& root);
struct ReadRequest {
  std::optional<std::string> sub;
  std::string name;
  std::optional<std::string> folder, root;
};
// nullopt for a file that is missing or no regular file.
[[nodiscard]] base::Result<std::optional<std::string>> read(const std::optional<std::filesystem::path>& home,
                                                            const ReadRequest& request);
[[nodiscard]] base::Result<std::optional<std::string>> read_vizari_md(const std::filesystem::path& home);

// The README written once into a fresh `.ambrel`.
[[nodiscard]] std::string readme_text();

// --- personal skills ------------------------------------------------------------------------

struct SkillWriteFile {
  std::string path, content;
};
struct SkillWriteResult {
  std::string path;
  bool overwritten = false;
};
[[nodiscard]] std::string to_json(const SkillWriteResult& result);

struct GlobalSkillFile {
  std::string path;
  std::uint64_t size = 0;
};
[[nodiscard]] std::string to_json(const std::vector<GlobalSkillFile>& files);

// Decodes the `files` argument: an array of {"path", "content"} records.
[[nodiscard]] base::Result<std::vector<SkillWriteFile>> skill_files_from_json(std::string_view json_text);

// Replaces `target` by the folder `staging` and removes the old one; a new skill only moves in.
enum class Existing { No, Yes };
[[nodiscard]] base::Status swap_in(const std::filesystem::path& staging, const std::filesystem::path& target,
                                   Existing existing);

[[nodiscard]] base::Result<SkillWriteResult> write_skill_into(const std::filesystem::path& product_root,
                                                              std::string_view name, std::string_view content,
                                                              const std::vector<SkillWriteFile>& files, bool overwrite);
[[nodiscard]] base::Result<std::vector<std::string>> checked_skill_relative_path(std::string_view path);
// Refuses a path that is a symbolic link; a missing or unreadable one passes.
[[nodiscard]] base::Status reject_symlink(const std::filesystem::path& path);
[[nodiscard]] base::Result<std::filesystem::path> skill_dir(const std::optional<std::filesystem::path>& home,
                                                            const std::optional<std::string>& root,
                                                            std::string_view folder);
[[nodiscard]] base::Result<std::optional<std::string>> read_skill_file(const std::optional<std::filesystem::path>& home,
                                                                       const std::optional<std::string>& root,
                                                                       std::string_view folder, std::string_view path);
[[nodiscard]] base::Result<std::vector<GlobalSkillFile>> list_skill_files(
    const std::optional<std::filesystem::path>& home, const std::optional<std::string>& root, std::string_view folder);

// --- instruction files of ancestor folders --------------------------------------------------

struct AncestorInstructionFile {
  std::string path, dir, name;
  bool local = false;
  std::string content;
  bool too_large = false;
};
[[nodiscard]] std::string to_json(const std::vector<AncestorInstructionFile>& files);

enum class IncludeVizari { No, Yes };

// From `stop` down to the folder's parent; empty when the folder is `stop` or outside it.
[[nodiscard]] std::vector<std::filesystem::path> ancestor_dirs(const std::filesystem::path& folder,
                                                               const std::filesystem::path& stop);
[[nodiscard]] std::vector<AncestorInstructionFile> instructions_in_dir(const std::filesystem::path& dir, bool is_home,
                                                                       IncludeVizari include);
// The entry whose lower-cased name equals the lower-cased `name` (no links; ties by bytes).
[[nodiscard]] std::optional<std::filesystem::path> find_case_insensitive(const std::filesystem::path& dir,
                                                                         std::string_view name);
[[nodiscard]] std::optional<AncestorInstructionFile> read_instruction_file(const std::filesystem::path& dir,
                                                                           const std::filesystem::path& file,
                                                                           std::string_view name, bool local);
// The instruction files of `folder` and of each folder above it up to the home folder (both made
// canonical first), in that order; a folder on the way that is a link is passed over.
[[nodiscard]] std::vector<AncestorInstructionFile> read_ancestors(const std::filesystem::path& folder,
                                                                  const std::filesystem::path& home,
                                                                  IncludeVizari include);

}  // namespace agent_config
