#pragma once
// Serving a command whose body works on its own copy of the workspace state's handles.

#include <functional>
#include <string>

#include "base/result.h"
#include "framework/ipc.h"
#include "framework/task.h"
#include "workspace_access/access_state.h"

namespace workspace_access {

// A command body over its own copy of the state's handles; answers JSON text.
using StateBody = std::function<base::Result<std::string>(const ZorivuState&)>;

// The workspace state is looked up, then the body runs on the blocking pool and its text is the
// answer.
framework::Task serve_with_state(framework::IpcInvocation inv, StateBody body);

}  // namespace workspace_access
