/*
 * Keeps one process-wide list of path pairs behind a mutex: readers get a copy, writers swap the
 * whole list, both under the same lock.
 */
#include "checkpoints/worktree_index.h"

#include <mutex>

namespace worktree {
namespace {

std::mutex& index_mutex() {
  static std::mutex m;
  return m;
}
std::vector<IndexPair>& index() {
  static std::vector<IndexPair> pairs;
  return pairs;
}

}  // namespace

std::vector<IndexPair> index_snapshot() {
  std::lock_guard lock(index_mutex());
  return index();
}

void set_index_for_testing(std::vector<IndexPair> pairs) {
  std::lock_guard lock(index_mutex());
  index() = std::move(pairs);
}

}  // namespace worktree
