#pragma once
// How code_gh_pr_status answers what its body gave: the record, null, or a GhError record, the
// blocking pool's own failure included. Apart from the adapter so a failing body can be tested.

#include <functional>

#include "framework/ipc.h"
#include "framework/task.h"
#include "github/pr_status.h"

namespace ipc::internal {

// Runs `body` on the blocking pool and answers the call.
framework::Task answer_pr_status(framework::IpcInvocation inv, std::function<github::PrStatus()> body);

}  // namespace ipc::internal
