#pragma once
// Serving a command whose body works on its own copy of the workspace state's handles.

#include <functional>
#include <string>

#include "base/result.h"
#include "framework/args.h"
#include "framework/ipc.h"
#include "framework/task.h"
#include "workspace_access/access_state.h"

namespace workspace_access {

// A command body over its own copy of the state's handles; answers JSON text.
using StateBody = std::function<base::Result<std::string>(const ZorivuState&)>;
// Reads the command's arguments into its body, or says which one is wrong.
using ReadStateBody = std::function<base::Result<StateBody>(const framework::ArgReader&)>;

// The workspace state is looked up first, then the arguments; the body runs on the blocking
// pool and its text is the answer.
framework::Task serve_with_state(framework::IpcInvocation inv, ReadStateBody read);
// The same for a command whose arguments were read before: the state is looked up, the body runs.
framework::Task serve_with_state(framework::IpcInvocation inv, StateBody body);

}  // namespace workspace_access
