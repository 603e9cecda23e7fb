#pragma once
// The framework's own plugin commands ("plugin:{plugin}|{command}"): a table of handlers
// that a call reaches once access control has let it through. Each plugin's header names
// its commands and their camelCase arguments. The table and what the plugins keep between
// calls belong to one application (`PluginState`, owned by its App), so two applications in
// one process share none of it.
//
// Thread-safety: handlers are registered before the event loop starts, then only looked
// up. A handler runs on the main thread; blocking work goes to the runtime.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "framework/ipc.h"
#include "framework/plugins/deep_link.h"
#include "framework/plugins/desktop_group.h"

namespace framework {
class App;
}

namespace framework::plugins {

using Handler = std::function<void(IpcInvocation&&)>;

// `key` is the full command name, e.g. "plugin:os|platform".
class CommandTable {
 public:
  void add(std::string key, Handler handler) { handlers_[std::move(key)] = std::move(handler); }
  const Handler* find(std::string_view key) const {
    auto it = handlers_.find(key);
    return it == handlers_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
};

// What the plugins tell about the application; set by start-up.
struct AppInfo {
  std::string identifier;
  std::string product_name;
  std::string version;
  // argv of this process, for restarts.
  std::vector<std::string> argv;
};

// The plugins' part of one application. The table and the info are written before the loop
// starts and only read afterwards; the rest is reached under its own lock.
struct PluginState {
  CommandTable commands;
  AppInfo info;
  base::Guarded<DeepLinkRecord> deep_links;
  base::Guarded<ErrorClientHooks> error_client;
};

const Handler* find_command(const App& app, std::string_view key);

void set_app_info(App& app, AppInfo info);
const AppInfo& app_info(const App& app);

// The plugins built into the framework: app, event, os, path, process, autostart, store,
// resources, window, menu, net, desktop, opener and deep-link; into `app`'s table.
void register_builtin_plugins(App& app);

// Set by "plugin:process|restart": start-up runs the program again after the exit path.
bool restart_requested();

// The program an autostart entry starts when that is not this executable (the desktop program
// runs behind its launcher). Set at start-up, before any plugin runs.
void set_autostart_program(std::string path);

}  // namespace framework::plugins
