#pragma once
// Which changes below a granted folder are worth telling the front end about: dependency and
// cache folders, build output and most of a repository's .git folder are not, nor (in the zorivu
// scope) protected locations. skip_watch answers the same question for whole folders, so the
// watcher places no watch where nothing below could be reported.
//
// Thread-safety: pure functions.

#include <filesystem>

#include "workspace_access/protected_locations.h"
#include "workspace_core/scope.h"

namespace workspace_access {

// Exact, byte-wise component comparison; `path` must be `root` or lie inside it.
[[nodiscard]] bool reports_change(workspace_core::Scope scope, const std::filesystem::path& root,
                                  const std::filesystem::path& path, const ProtectedLocations& protected_locations);

// True when no entry of `folder` (at or below `root`) can ever be reported, whatever the scope.
[[nodiscard]] bool skip_watch(const std::filesystem::path& root, const std::filesystem::path& folder);

}  // namespace workspace_access
