#pragma once
// What the worktree module's files share beyond the public header: the reader that refuses a
// member given twice, the dump that replaces stray bytes, an entry as a JSON value, the sweep's
// locked drop of entries, and the one way its git calls run (untrusted, 256 KiB of output).
//
// Thread-safety: pure, except drop_entries (takes the registry lock) and git_run (blocks).

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "git/runner.h"
#include "checkpoints/worktree.h"

namespace checkpoints::internal {

// One JSON value; a member twice in one object fails with "duplicate field `k`" (nlohmann
// would keep the last silently).
[[nodiscard]] base::Result<nlohmann::json> parse_refusing_duplicates(std::string_view text);
// indent -1: compact.
[[nodiscard]] std::string dump(const nlohmann::ordered_json& j, int indent);
[[nodiscard]] nlohmann::ordered_json entry_json_value(const WorktreeEntry& entry);
[[nodiscard]] std::uint64_t drop_entries(const std::filesystem::path& registry, const std::set<std::string>& ids);

[[nodiscard]] base::Result<git::GitRun> git_run(const std::filesystem::path& dir, git::GitPosture posture,
                                                std::vector<std::string> args, std::uint64_t secs);

}  // namespace checkpoints::internal
