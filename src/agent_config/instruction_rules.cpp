/*
 * Gathers Markdown rule files from the rules folder of each origin into one Walk and turns the
 * records into JSON. rules_under checks that a rules folder really lies within its base, then
 * collect_rules descends through it. The Walk carries the file and byte counts across folders and
 * origins, so the limits hold for the sum, and origins listed first use them up first.
 */
#include "agent_config/instruction_rules.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "agent_config/internal/files.h"
#include "base/ascii.h"
#include "base/component_path.h"
#include "base/utf8.h"

namespace agent_config {

namespace fs = std::filesystem;
using agent_config::internal::lstatus_of;

std::string to_json(const std::vector<InstructionRuleFile>& files) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& f : files) {
    nlohmann::ordered_json j;
    j["path"] = f.path;
    j["relative"] = f.relative;
    j["origin"] = f.origin;
    j["content"] = f.content;
    j["tooLarge"] = f.too_large;
    arr.push_back(std::move(j));
  }
  return arr.dump();
}

void rules_under(const fs::path& base, const fs::path& canonical_base, const std::vector<Origin>& origins,
                 const HiddenTest& hidden, Walk& walk) {
  for (const auto& origin : origins) {
    const fs::path rules = base / origin.config_folder / "rules";
    auto canonical = base::canonicalize(rules);
    // Resolving the folder follows links, so a linked rules folder is accepted if its target stays
    // below canonical_base. The walk still starts from the unresolved path, which keeps reported
    // paths under base.
    if (!canonical) continue;
    auto st = agent_config::internal::status_of(*canonical);
    if (!st || !S_ISDIR(st->st_mode) || !base::has_component_prefix(*canonical, canonical_base) || hidden(*canonical))
      continue;
    collect_rules(rules, *canonical, rules, 1, origin.name, hidden, walk);
  }
}

void collect_rules(const fs::path& root, const fs::path& canonical_root, const fs::path& dir, int depth,
                   std::string_view origin, const HiddenTest& hidden, Walk& walk) {
  // The rules folder itself is depth 1, so rules/a/b/c/d/x.md is still read at depth 5, while a
  // folder below d isn't listed.
  if (depth > kMaxDepth || walk.records.size() >= kMaxFiles) return;
  // Sorted names make the choice repeatable when the file limit cuts the walk short.
  auto names = agent_config::internal::sorted_names(dir);
  if (!names) return;
  for (const auto& name : *names) {
    if (walk.records.size() >= kMaxFiles) return;
    if (base::utf8_lossy(name).starts_with('.')) continue;
    const fs::path entry = dir / name;
    auto st = lstatus_of(entry);
    if (!st || S_ISLNK(st->st_mode)) continue;
    if (hidden(entry)) continue;
    if (S_ISREG(st->st_mode)) {
      if (!base::ascii_lower(name).ends_with(".md")) continue;
      auto canonical = base::canonicalize(entry);
      if (!canonical || !base::has_component_prefix(*canonical, canonical_root) || hidden(*canonical)) continue;
      std::string relative;
      if (auto rel = base::strip_component_prefix(entry, root))
        for (const auto& c : base::path_components(rel->native())) {
          if (!relative.empty()) relative += '/';
          relative += c.text;
        }
      const auto size = static_cast<std::uint64_t>(st->st_size);
      InstructionRuleFile record{
          base::utf8_lossy(entry.native()), base::utf8_lossy(relative), std::string(origin), {}, false};
      // Such a file is listed without content and adds nothing to walk.bytes, so a later, smaller
      // one can still fit. At 1,040,000 bytes a file of 10,000 passes the total of 1,048,576 and
      // is marked; one of 8,000 after it is read.
      if (size > kMaxFileBytes || walk.bytes + size > kMaxTotalBytes) {
        record.too_large = true;
      } else {
        auto text = agent_config::internal::read_whole(*canonical, agent_config::internal::Utf8::Required);
        // An unreadable file or one that is not UTF-8 leaves no record at all, unlike one that is
        // too large.
        if (!text) continue;
        walk.bytes += size;
        record.content = *std::move(text);
      }
      walk.records.push_back(std::move(record));
    } else if (S_ISDIR(st->st_mode)) {
      collect_rules(root, canonical_root, entry, depth + 1, origin, hidden, walk);
    }
  }
}

}  // namespace agent_config
