/*
 * Holds two switches as atomics and the trusted folders as one guarded list, which a setter
 * replaces whole and is_trusted searches.
 */
#include "hook_policy/hook_policy.h"

#include <algorithm>

#include "base/component_path.h"

namespace hook_policy {

namespace fs = std::filesystem;

// Two separate stores: a reader between them sees the new first switch with the old second one.
void HookPolicy::set_switches(bool allow_project_hooks, bool allow_plugin_executables) {
  allow_project_hooks_.store(allow_project_hooks);
  allow_plugin_executables_.store(allow_plugin_executables);
}

void HookPolicy::set_trusted_roots(const std::vector<fs::path>& roots) {
  std::vector<fs::path> sorted = roots;
  base::sort_unique_by_components(sorted);
  // Sorting happens on a copy before the lock is taken, which is then held just for the move.
  trusted_.with_lock([&](std::vector<fs::path>& list) { list = std::move(sorted); });
}

std::vector<fs::path> HookPolicy::trusted_roots() const {
  return trusted_.with_lock([](const std::vector<fs::path>& list) { return list; });
}

bool HookPolicy::is_trusted(const fs::path& folder) const {
  return trusted_.with_lock([&](const std::vector<fs::path>& list) {
    return std::ranges::any_of(list, [&](const fs::path& root) { return base::components_equal(root, folder); });
  });
}

}  // namespace hook_policy
