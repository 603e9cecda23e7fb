#pragma once
// The frame every file tool runs in: after its arguments were decoded, the body runs on the
// blocking pool; when it returned (value or error) the event "zorivu-fs-event" goes to every
// window, then the call is answered. A body that could not complete (a panic, a cancelled task)
// answers the pool's failure text and emits no event.
//
// Thread-safety: run_tool is awaited on the runtime; the body runs on a blocking worker and
// must take the locks of what it touches.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "framework/app.h"
#include "framework/ipc.h"
#include "framework/task.h"
#include "fs_records/fs_event.h"
#include "workspace_core/scope.h"

namespace file_tools {

// `body` answers the result as JSON text, or the error text.
using ToolBody = std::function<base::Result<std::string>()>;
struct PreparedTool {
  fs_records::ToolEvent event;
  ToolBody body;
};
// Decodes the arguments; on failure it answers the call itself and gives nullopt.
using PrepareTool = std::function<std::optional<PreparedTool>(framework::IpcInvocation& inv)>;

framework::Task run_tool(framework::IpcInvocation inv, PrepareTool prepare);

// The same for a command whose arguments came read: `prepare` takes them with the invocation.
template <class Args>
framework::Task run_tool(framework::IpcInvocation inv, Args args,
                         std::optional<PreparedTool> (*prepare)(framework::IpcInvocation&, Args)) {
  return run_tool(std::move(inv), PrepareTool([args = std::move(args), prepare](framework::IpcInvocation& i) mutable {
                    return prepare(i, std::move(args));
                  }));
}

}  // namespace file_tools
