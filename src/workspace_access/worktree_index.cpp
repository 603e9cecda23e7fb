/*
 * Keeps one process-wide list of pairs behind a lock and, when a read finds it absent, runs an
 * installed loader before reading again.
 */
#include "workspace_access/worktree_index.h"

#include <optional>

#include "base/guarded.h"

namespace workspace_access {
namespace {

// The list: absent until the registry was read once.
base::Guarded<std::optional<std::vector<IndexPair>>>& index() {
  static base::Guarded<std::optional<std::vector<IndexPair>>> pairs;
  return pairs;
}
// The registry's loader for an absent list.
base::Guarded<std::function<void()>>& loader() {
  static base::Guarded<std::function<void()>> fn;
  return fn;
}

}  // namespace

std::vector<IndexPair> index_snapshot() {
  const bool absent = index().with_lock([](auto& list) { return !list.has_value(); });
  if (absent) {
    // Copied out so that it runs with neither lock held: it is expected to call replace_index,
    // which takes the index lock itself.
    auto load = loader().with_lock([](auto& fn) { return fn; });
    if (load) load();
  }
  return index().with_lock([](auto& list) { return list.value_or(std::vector<IndexPair>{}); });
}

void replace_index(std::vector<IndexPair> pairs) {
  // An empty vector counts as present too, so later snapshots no longer run the loader.
  index().with_lock([&](auto& list) { list = std::move(pairs); });
}

void set_index_loader(std::function<void()> fn) {
  loader().with_lock([&](auto& f) { f = std::move(fn); });
}

}  // namespace workspace_access
