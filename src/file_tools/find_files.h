#pragma once
// Finding files by a wildcard pattern over the workspace walk: the matches, most recently
// modified first, at most 200, with an English notice when the list is cut or the walk stopped.
//
// Thread-safety: the body walks the file system; run it on a blocking worker.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/glob.h"
#include "base/result.h"
#include "file_tools/internal/walk.h"
#include "workspace_access/access_state.h"

namespace file_tools {

inline constexpr std::size_t kGlobMaxPaths = 200;

struct ZorivuGlobResult {
  bool truncated = false;
  std::optional<std::string> notice;
  std::vector<std::string> paths;
};

[[nodiscard]] std::string glob_result_json(const ZorivuGlobResult& result);

// Case-sensitive; "*" and "?" also match "/" and a leading dot; "**" only as a whole component.
[[nodiscard]] base::GlobOptions find_glob_options();

[[nodiscard]] base::Result<ZorivuGlobResult> glob_inner(const workspace_access::ScopedRoots& view,
                                                        std::string_view pattern,
                                                        const std::optional<std::string>& path,
                                                        file_tools::IncludeIgnored include_ignored,
                                                        const file_tools::WalkLimits& limits);

}  // namespace file_tools
