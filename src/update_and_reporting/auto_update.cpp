#include "update_and_reporting/auto_update.h"

namespace auto_update {

void startup(framework::App& app, std::function<void(framework::App&)> reveal) {
  auto* state = app.state<AutoUpdateState>();
  if (state) state->startup = 1;
  if (state) state->startup = 0;
  if (reveal) reveal(app);
}

void install_on_quit(framework::App& app) {
  auto* state = app.state<AutoUpdateState>();
  if (!state || state->disarmed || state->restart_requested || state->install_running) return;
}

}  // namespace auto_update
