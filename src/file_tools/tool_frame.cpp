#include "file_tools/tool_frame.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "framework/run_blocking.h"

namespace zorivu {

std::string fs_event_json(const ToolEvent& event, const std::optional<std::string>& error) {
  using Json = nlohmann::ordered_json;
  const auto since = base::clock().system_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  Json j = Json::object();
  j["scope"] = wire_name(event.scope);
  j["tool"] = event.tool;
  j["mutating"] = event.mutating;
  j["path"] = event.path;
  j["target"] = event.target ? Json(*event.target) : Json(nullptr);
  j["ok"] = !error.has_value();
  j["error"] = error ? Json(*error) : Json(nullptr);
  j["atMs"] = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void emit_fs_event(framework::App& app, const ToolEvent& event, const std::optional<std::string>& error) {
  try {
    app.emit("zorivu-fs-event", fs_event_json(event, error));
  } catch (...) {
    // A lost event must not lose the answer.
  }
}

void emit_read_event(framework::App& app, Scope scope, std::string_view tool, std::string path,
                     const std::optional<std::string>& error) {
  emit_fs_event(app, ToolEvent{scope, tool, false, std::move(path), std::nullopt}, error);
}

framework::Task run_tool(framework::IpcInvocation inv, PrepareTool prepare) {
  auto prepared = prepare(inv);
  if (!prepared) co_return;
  auto job = [body = std::move(prepared->body)]() -> base::Result<base::Result<std::string>> { return body(); };
  auto outcome = co_await code_process::run_blocking<base::Result<std::string>>(std::move(job));
  if (!outcome) co_return inv.resolver.reject(outcome.error());
  const std::optional<std::string> error = *outcome ? std::nullopt : std::optional(outcome->error());
  if (inv.app) emit_fs_event(*inv.app, prepared->event, error);
  if (error) co_return inv.resolver.reject(*error);
  inv.resolver.resolve_json(**std::move(outcome));
}

}  // namespace zorivu
