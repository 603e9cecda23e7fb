#include "file_tools/tool_frame.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "framework/pool_answer.h"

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
  framework::App* app = inv.app;
  framework::PoolAnswer how;
  how.on_done = [app, event = std::move(prepared->event)](const base::Result<std::string>& outcome) {
    if (app) emit_fs_event(*app, event, outcome ? std::nullopt : std::optional(outcome.error()));
  };
  co_await framework::answer_from_pool(std::move(inv), std::move(prepared->body), std::move(how));
}

}  // namespace zorivu
