#pragma once
// The workspace event "zorivu-fs-event": what a file tool or a document command did to which path,
// and whether it worked. Every folder that changes or reads workspace files reports through it.
//
// Thread-safety: stateless; emitting goes through the application's back end, from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "workspace_core/scope.h"

namespace fs_records {

struct ToolEvent {
  workspace_core::Scope scope = workspace_core::Scope::Code;
  std::string_view tool;  // the tool label, "readFile", …
  bool mutating = false;
  std::string path;  // exactly as the caller wrote it
  std::optional<std::string> target;
};

// The ZorivuFsEvent payload, keys in their fixed order; atMs is taken now.
[[nodiscard]] std::string fs_event_json(const ToolEvent& event, const std::optional<std::string>& error);
// Emission failures are ignored.
void emit_fs_event(framework::App& app, const ToolEvent& event, const std::optional<std::string>& error);
void emit_read_event(framework::App& app, workspace_core::Scope scope, std::string_view tool, std::string path,
                     const std::optional<std::string>& error);

}  // namespace fs_records
