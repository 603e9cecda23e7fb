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
#include "workspace_core/scope.h"

namespace zorivu {

struct ToolEvent {
  Scope scope = Scope::Code;
  std::string_view tool;  // the tool label, "readFile", …
  bool mutating = false;
  std::string path;  // exactly as the caller wrote it
  std::optional<std::string> target;
};

// The ZorivuFsEvent payload, keys in their fixed order; atMs is taken now.
[[nodiscard]] std::string fs_event_json(const ToolEvent& event, const std::optional<std::string>& error);
// Emission failures are ignored.
void emit_fs_event(framework::App& app, const ToolEvent& event, const std::optional<std::string>& error);
void emit_read_event(framework::App& app, Scope scope, std::string_view tool, std::string path,
                     const std::optional<std::string>& error);

// `body` answers the result as JSON text, or the error text.
using ToolBody = std::function<base::Result<std::string>()>;
struct PreparedTool {
  ToolEvent event;
  ToolBody body;
};
// Decodes the arguments; on failure it answers the call itself and gives nullopt.
using PrepareTool = std::function<std::optional<PreparedTool>(framework::IpcInvocation& inv)>;

framework::Task run_tool(framework::IpcInvocation inv, PrepareTool prepare);

// One decoded argument into `out`; false once the call was answered with the argument error.
template <class T>
bool take(framework::IpcInvocation& inv, base::Result<T> read, T& out) {
  if (!read) {
    inv.resolver.reject(read.error());
    return false;
  }
  out = std::move(*read);
  return true;
}

}  // namespace zorivu
