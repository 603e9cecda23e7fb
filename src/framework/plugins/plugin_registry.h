#pragma once
// The framework's own plugin commands ("plugin:{plugin}|{command}"): a table of handlers
// that a call reaches once access control has let it through. Each plugin's header names
// its commands and their camelCase arguments.
//
// Thread-safety: handlers are registered before the event loop starts, then only looked
// up. A handler runs on the main thread; blocking work goes to the runtime.

#include <functional>
#include <string>
#include <string_view>

#include "framework/ipc.h"

namespace framework::plugins {

using Handler = std::function<void(IpcInvocation&&)>;

// `key` is the full command name, e.g. "plugin:os|platform".
void register_command(std::string key, Handler handler);
const Handler* find_command(std::string_view key);

// What the plugins tell about the application; set by start-up.
struct AppInfo {
  std::string identifier;
  std::string product_name;
  std::string version;
  // argv of this process, for restarts.
  std::vector<std::string> argv;
};
void set_app_info(AppInfo info);
const AppInfo& app_info();

// The plugins built into the framework: app, event, os, path, process, autostart, store,
// resources.
void register_builtin_plugins();

// Set by "plugin:process|restart": start-up runs the program again after the exit path.
bool restart_requested();

// The program an autostart entry starts when that is not this executable (the desktop program
// runs behind its launcher). Set at start-up, before any plugin runs.
void set_autostart_program(std::string path);

}  // namespace framework::plugins
