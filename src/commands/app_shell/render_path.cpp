/*
 * Keeps one process-wide rendering decision and combines it with two environment variables into a
 * diagnostics record. The first recorded decision wins; the environment is read afresh for each
 * record.
 */
#include "commands/app_shell/render_path.h"

#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

namespace commands::render_path {
namespace {

std::once_flag g_once;
Decision g_decision{"native", std::nullopt};
bool g_recorded = false;

nlohmann::json env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return nullptr;
  // Building the value does not check the text; `dump` throws on invalid UTF-8, so the trial run
  // here keeps that failure out of the later serialisation.
  auto j = nlohmann::json(std::string(v));
  // Not valid text counts as unset.
  try {
    (void)j.dump();
  } catch (const nlohmann::json::exception&) {
    return nullptr;
  }
  return j;
}

}  // namespace

void record_decision(Decision decision) {
  std::call_once(g_once, [&] {
    g_decision = std::move(decision);
    g_recorded = true;
  });
}

nlohmann::ordered_json render_diagnostics() {
  nlohmann::ordered_json env;
  env["dmabufDisabled"] = env_text("WEBKIT_DISABLE_DMABUF_RENDERER");
  env["compositingDisabled"] = env_text("WEBKIT_DISABLE_COMPOSITING_MODE");
  nlohmann::ordered_json out;
  // Before anything is recorded the answer is "native" with a null render node, which keeps "not
  // known" apart from false.
  out["renderPath"] = g_recorded ? g_decision.render_path : "native";
  out["renderNodePresent"] = (g_recorded && g_decision.render_node_present)
                                 ? nlohmann::ordered_json(*g_decision.render_node_present)
                                 : nlohmann::ordered_json(nullptr);
  out["webkitEnv"] = std::move(env);
  out["webkitVersion"] = nullptr;
  return out;
}

}  // namespace commands::render_path
