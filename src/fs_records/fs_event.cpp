/*
 * Builds the JSON payload of a tool event and emits it through the app. Read events take the same
 * path, filled in as non-mutating and without a target.
 */
#include "fs_records/fs_event.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/clock.h"

namespace fs_records {

std::string fs_event_json(const ToolEvent& event, const std::optional<std::string>& error) {
  using Json = nlohmann::ordered_json;
  const auto since = base::clock().system_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  Json j = Json::object();
  j["scope"] = workspace_core::wire_name(event.scope);
  j["tool"] = event.tool;
  j["mutating"] = event.mutating;
  j["path"] = event.path;
  j["target"] = event.target ? Json(*event.target) : Json(nullptr);
  // Presence of the error decides, so even an empty error text counts as failure.
  j["ok"] = !error.has_value();
  j["error"] = error ? Json(*error) : Json(nullptr);
  // A clock set before 1970 gives a negative count, which the unsigned cast would wrap to a huge
  // number; -5 becomes 0.
  j["atMs"] = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void emit_fs_event(framework::App& app, const ToolEvent& event, const std::optional<std::string>& error) {
  // Building the payload is inside the try as well, so an exception there also drops just the
  // event.
  try {
    app.emit("zorivu-fs-event", fs_event_json(event, error));
  } catch (...) {
    // A lost event must not lose the answer.
  }
}

void emit_read_event(framework::App& app, workspace_core::Scope scope, std::string_view tool, std::string path,
                     const std::optional<std::string>& error) {
  emit_fs_event(app, ToolEvent{scope, tool, false, std::move(path), std::nullopt}, error);
}

}  // namespace fs_records
