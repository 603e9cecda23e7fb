/*
 * Matches cancel requests with running calls in either order of arrival. A cancel for an unknown
 * id is remembered as pending, and register_call or take_pending consumes that mark.
 */
#include "doc_runtime/run/internal/cancel_registry.h"

#include <algorithm>

namespace doc_runtime::run {

void CancelRegistry::register_call(std::string call_id, CancelHook hook) {
  // Shared ownership lets cancel run the hook after releasing the lock, even if unregister erases
  // the entry meanwhile.
  auto shared = std::make_shared<const CancelHook>(std::move(hook));
  const bool was_pending = inner_.with_lock([&](CancelInner& in) {
    auto it = std::find(in.pending.begin(), in.pending.end(), call_id);
    const bool found = it != in.pending.end();
    if (found) in.pending.erase(it);
    in.running.insert_or_assign(std::move(call_id), shared);
    return found;
  });
  // Runs outside the lock, so a hook may call back into the registry.
  if (was_pending) (*shared)();
}

void CancelRegistry::unregister(std::string_view call_id) {
  inner_.with_lock([&](CancelInner& in) {
    if (auto it = in.running.find(call_id); it != in.running.end()) in.running.erase(it);
  });
}

bool CancelRegistry::cancel(std::string_view call_id) {
  auto hook = inner_.with_lock([&](CancelInner& in) -> std::shared_ptr<const CancelHook> {
    if (auto it = in.running.find(call_id); it != in.running.end()) return it->second;
    if (std::find(in.pending.begin(), in.pending.end(), call_id) == in.pending.end()) {
      // At the limit the oldest pending id is forgotten, which bounds the queue.
      if (in.pending.size() >= kMaxPending) in.pending.pop_front();
      in.pending.emplace_back(call_id);
    }
    return nullptr;
  });
  if (!hook) return false;
  (*hook)();
  return true;
}

bool CancelRegistry::take_pending(std::string_view call_id) {
  return inner_.with_lock([&](CancelInner& in) {
    auto it = std::find(in.pending.begin(), in.pending.end(), call_id);
    if (it == in.pending.end()) return false;
    in.pending.erase(it);
    return true;
  });
}

}  // namespace doc_runtime::run
