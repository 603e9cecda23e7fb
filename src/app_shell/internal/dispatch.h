#pragma once
// dispatch_ipc_command: the application's single IPC handler. Finds the command by its
// exact name and runs it: a synchronous command at once on the calling (main) thread, an
// asynchronous one as a task on the runtime, which reads its own arguments.
//
// Thread-safety: called on the main thread.

#include "framework/ipc.h"

namespace app_shell {

// True when the name is a command of the table: the command then owns `inv` and answers
// it. False leaves `inv` untouched and unanswered.
bool dispatch_ipc_command(framework::IpcInvocation&& inv);

}  // namespace app_shell
