#pragma once
// The skills store (<runtime root>/skills: <scope>/<name> folders, read-only, with a
// "<scope>__<name>.version" note beside them) and the private, rewritten copies a local session
// keeps of it: the guest paths /mnt/user-data/… and /mnt/skills in text files become the
// session's host paths, and only skills whose version changed are copied again.
//
// Thread-safety: store takes no lock (two stores of one skill are not serialised); syncs of local
// sessions run one at a time under a process-wide lock.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "doc_runtime/blocking.h"
#include "doc_runtime/sessions/session.h"

namespace framework {
class ArgReader;
}

namespace doc_runtime::skills {

enum class SkillScope : std::uint8_t { System = 0, Custom = 1 };
// "system" / "custom": also the folder names in the store.
[[nodiscard]] std::string_view scope_word(SkillScope scope);
// The `skillScope` argument, in both of its forms (a string, or one key with null).
[[nodiscard]] base::Result<SkillScope> read_skill_scope(const framework::ArgReader& args,
                                                        std::string_view key = "skillScope");
// The scope a checked scope word ("system" / "custom") names.
[[nodiscard]] SkillScope skill_scope(std::string_view word);

struct SkillCacheFile {
  std::string path;  // "/"-separated, inside the skill
  std::string content;
};
// The `files` argument: an array of {"path","content"} objects or of [path, content] pairs.
[[nodiscard]] base::Result<std::vector<SkillCacheFile>> read_skill_files(const framework::ArgReader& args,
                                                                         std::string_view key = "files");
// The same from the argument's value; the error is unwrapped.
[[nodiscard]] base::Result<std::vector<SkillCacheFile>> to_skill_files(const nlohmann::json& v);

inline constexpr std::size_t kMaxSkillFiles = 300;
inline constexpr std::size_t kMaxSkillBytes = 4'194'304;
inline constexpr std::size_t kMaxSkillSegments = 6;

// Stores a skill, every check first; the same version already stored returns at once.
// Returns the stored skill's folder (<store>/<scope>/<name>).
[[nodiscard]] DocResult<std::filesystem::path> store(const std::filesystem::path& store_dir, SkillScope scope,
                                                     std::string_view name, std::string_view version,
                                                     const std::vector<SkillCacheFile>& files);
// A skill file's path: at most 6 non-empty segments, none beginning with ".", none holding "\",
// ":" or NUL; path_outside_session "Ungültiger Pfad im Skill: {}" otherwise.
[[nodiscard]] DocResult<std::filesystem::path> checked_relative(std::string_view path);
// Every file's path in order; the first refusal is the result.
[[nodiscard]] DocResult<std::vector<std::filesystem::path>> checked_paths(const std::vector<SkillCacheFile>& files);

// Tree walks by descriptors, never through a link; all failures ignored.
// Folders 0500 after their contents, files 0400.
void set_read_only(const std::filesystem::path& path);
// Folders 0700 before their contents, files 0600.
void set_writable(const std::filesystem::path& path);

}  // namespace doc_runtime::skills

namespace doc_runtime::session {

// .skills.json: the session root the copies were made for and each copied skill's version.
struct SkillsMarker {
  std::string root;
  std::map<std::string, std::string> skills;  // "<scope>__<name>" → version
};
// An object (keys in any order, others skipped, a duplicate refused) or a [root, skills] array.
[[nodiscard]] base::Result<SkillsMarker> read_skills_marker(std::string_view json);
// {"root":…,"skills":{…}}, compact, skills in byte order.
[[nodiscard]] std::string write_skills_marker(const SkillsMarker& marker);

struct SkillRewrite {
  std::string find;
  std::string replace;
};
// The four rewrites for a session, longest guest prefix first.
[[nodiscard]] std::vector<SkillRewrite> skill_rewrites(const Session& session);

inline constexpr std::size_t kSkillCopyBudget = 2'000;
inline constexpr int kSkillCopyDepth = 8;

// Brings a local session's skill copies up to date with the store; called by open.
[[nodiscard]] DocResult<void> sync_local_skills(const std::filesystem::path& store_dir, const Session& session);
[[nodiscard]] DocResult<void> copy_rewritten(const std::filesystem::path& source, const std::filesystem::path& target,
                                             const std::vector<SkillRewrite>& rewrites, int depth, std::size_t& budget);

}  // namespace doc_runtime::session
