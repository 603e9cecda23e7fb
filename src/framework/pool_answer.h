#pragma once
// The frame of a command whose work is one blocking body: the body runs on the blocking pool
// (code_process::run_blocking) and its JSON text answers the call, its error rejects it. A body
// that panicked or was dropped rejects the call with the pool's failure text, or with what
// `failure_text` makes of it.
//
// Thread-safety: awaited on the runtime; the body runs on a blocking worker and must take the
// locks of what it touches.

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "framework/ipc.h"
#include "framework/task.h"

namespace framework {

// The command's JSON text, or its error text.
using PoolBody = std::function<base::Result<std::string>()>;

struct PoolAnswer {
  // Sees what the body returned, before the call is answered; not called when the body did not
  // complete.
  std::function<void(const base::Result<std::string>&)> on_done;
  // The text that rejects the call in place of the pool's failure text.
  std::function<std::string(std::string_view pool_failure)> failure_text;
};

Task answer_from_pool(IpcInvocation inv, PoolBody body, PoolAnswer how = {});
// answer_from_pool for a body that may not have been made: its error rejects the call at once.
Task answer_or_reject(IpcInvocation inv, base::Result<PoolBody> body, PoolAnswer how = {});

}  // namespace framework
