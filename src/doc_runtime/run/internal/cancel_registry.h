#pragma once
// Connects doc_runtime_cancel with the run of the same call id. A backend registers a hook for
// the time of its run; a cancel that finds no running call is kept (at most 256, oldest dropped)
// and applied as soon as a run registers or taken by the dispatch before it opens a session.
//
// Thread-safety: every member from any thread. The lock guards only the map and the queue; a hook
// always runs after it is released, so a hook may call the registry and a slow hook blocks no one.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/guarded.h"

namespace doc_runtime::run {

// Stops a run; may be called from any thread and more than once for one run.
using CancelHook = std::function<void()>;

class CancelRegistry {
 public:
  static constexpr std::size_t kMaxPending = 256;

  // Makes the run cancellable (a hook already under the id is replaced). A pending cancel of the
  // id is used up: the hook runs at once, on this thread, and stays registered.
  // (`register` is a keyword.)
  void register_call(std::string call_id, CancelHook hook);
  // No effect for an unknown id.
  void unregister(std::string_view call_id);
  // True when a running call's hook was run (it stays registered); false when the cancel was
  // kept pending.
  bool cancel(std::string_view call_id);
  // True when a pending cancel of the id was found and removed.
  [[nodiscard]] bool take_pending(std::string_view call_id);

 private:
  struct CancelInner {
    std::map<std::string, std::shared_ptr<const CancelHook>, std::less<>> running;
    std::deque<std::string> pending;  // oldest first
  };
  base::Guarded<CancelInner> inner_;
};

}  // namespace doc_runtime::run
