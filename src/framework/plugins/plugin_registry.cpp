/*
 * Reaches one application's plugin state for callers that hold the App: command lookup by full
 * key, and start-up's information.
 */
#include "framework/plugins/plugin_registry.h"

#include "framework/app.h"

namespace framework::plugins {

const Handler* find_command(const App& app, std::string_view key) { return app.plugins().commands.find(key); }

void set_app_info(App& app, AppInfo info) { app.plugins().info = std::move(info); }
const AppInfo& app_info(const App& app) { return app.plugins().info; }

}  // namespace framework::plugins
