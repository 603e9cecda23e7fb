#pragma once
// Start-up shared by the back ends: the managed states, the rendering decision, and the
// IPC handler the framework calls.
//
// Thread-safety: runs on the main thread before the first call.

#include "framework/app.h"
#include "framework/invoke.h"

namespace app_shell {

framework::IpcHandler setup(framework::App& app);

// The program's entry: parses the command line and runs the chosen back end.
int run(int argc, char** argv);

}  // namespace app_shell
