// Adapters of the synchronous commands the dispatcher serves itself.
#include <nlohmann/json.hpp>

#include "commands/app_shell/render_path.h"
#include "framework/app.h"
#include "ipc/app_shell.h"
#include "ipc/update_and_reporting.h"

namespace ipc {

void linux_session_type(framework::IpcInvocation&& inv) { inv.resolver.resolve_json("\"unknown\""); }

void render_diagnostics(framework::IpcInvocation&& inv) {
  inv.resolver.resolve_json(commands::render_path::render_diagnostics().dump());
}

}  // namespace ipc
