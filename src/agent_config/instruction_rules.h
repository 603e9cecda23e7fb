#pragma once
// Rule folders: every Markdown file below `.ambrel/rules` (and, for the other agent family,
// `.vizari/rules`) of a project or of the home folder is one rule. The walk is bounded in depth,
// files and bytes, follows no link inside a rules folder and leaves out what the view hides.
//
// Thread-safety: one Walk per call; the functions keep no state.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace agent_config {

inline constexpr int kMaxDepth = 5;
inline constexpr std::size_t kMaxFiles = 100;
inline constexpr std::uint64_t kMaxFileBytes = 65'536;
inline constexpr std::uint64_t kMaxTotalBytes = 1'048'576;

struct InstructionRuleFile {
  std::string path, relative, origin, content;
  bool too_large = false;
};
[[nodiscard]] std::string to_json(const std::vector<InstructionRuleFile>& files);

struct Walk {
  std::vector<InstructionRuleFile> records;
  std::uint64_t bytes = 0;
};

struct Origin {
  std::string_view config_folder;  // ".ambrel" or ".vizari"
  std::string_view name;           // "zorv" or "vizari"
};
inline constexpr Origin kProductOrigin{".ambrel", "zorv"};
inline constexpr Origin kVizariOrigin{".vizari", "vizari"};

using HiddenTest = std::function<bool(const std::filesystem::path&)>;

void rules_under(const std::filesystem::path& base, const std::filesystem::path& canonical_base,
                 const std::vector<Origin>& origins, const HiddenTest& hidden, Walk& walk);
void collect_rules(const std::filesystem::path& root, const std::filesystem::path& canonical_root,
                   const std::filesystem::path& dir, int depth, std::string_view origin, const HiddenTest& hidden,
                   Walk& walk);

}  // namespace agent_config
