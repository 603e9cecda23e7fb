#pragma once
// The blocking bodies of this folder's asynchronous commands: prepared from the call's arguments
// on its task (answering it at once when they are bad), then run on the pool through
// code_process::run_blocking. The instruction commands report a body that panicked or was
// dropped with their own prefix ("instruction_rules_list failed: ") followed by the pool's
// description of the failure; the others keep run_blocking's text.
//
// Thread-safety: as run_blocking.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "framework/ipc.h"
#include "framework/task.h"

namespace agent_config::internal {

// The body answers the command's JSON text or its error.
using Body = std::function<base::Result<std::string>()>;
// Held by pointer: g++ 12 reports a false mismatched new/delete for coroutine frames that hold
// the captured arguments inline.
using BodyPtr = std::unique_ptr<Body>;

template <class F>
[[nodiscard]] BodyPtr make_body(F&& f) {
  return std::make_unique<Body>(std::forward<F>(f));
}

// Answers the call with `text` as its error; no body.
inline BodyPtr refuse(const framework::IpcInvocation& inv, std::string_view text) {
  inv.resolver.reject(text);
  return nullptr;
}

// Runs `body` (none: the call was answered already) and answers the call with its result.
// `failure_prefix` empty keeps run_blocking's failure text.
framework::Task answer_from_pool(framework::IpcInvocation inv, BodyPtr body, std::string_view failure_prefix);

// `prefix` and the pool's reason in place of run_blocking's failure text (exposed for tests).
[[nodiscard]] std::string with_failure_prefix(std::string_view prefix, std::string_view error);

}  // namespace agent_config::internal
