#pragma once
// The framework's handling of one call before the application sees it: plugin commands
// ("plugin:…") go through access control, the application's own commands are open to
// our own pages only, and a name the application does not know is answered
// "Command {name} not found".
//
// Thread-safety: called on the main thread.

#include <functional>

#include "framework/ipc.h"

namespace framework {

// The application's IPC handler: true when it took the call (and will answer it).
using IpcHandler = std::function<bool(IpcInvocation&&)>;

void route_invocation(IpcInvocation&& inv, const IpcHandler& handler);

}  // namespace framework
