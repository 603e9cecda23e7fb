#pragma once
// What plugin operations running at once share. The state lock serialises every
// read-modify-write of the plugin store; the install guard marks plugins whose files an install
// is replacing, so hooks and servers leave them alone; the install turn lets one install of a
// name run at a time. The application's PluginsState holds its hand to the local MCP servers
// (filled by the application's set-up, so no include runs from here to them) and the thread
// that reconciles them after the organisation switched plugin programs off.
//
// Thread-safety: all of it is safe from any thread. Lock order: the state lock before the
// digest cache's mutex (walk.h); the install guard's mutex is never held with another lock;
// an install turn is taken before the state lock.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/thread_group.h"

namespace framework {
class App;
}

namespace plugins {

// The process-wide plugin state lock, held until the guard ends (also when its holder throws).
[[nodiscard]] std::unique_lock<std::mutex> lock_state();

// While it lives, its name stands once more in the process-wide install list.
class Installing {
 public:
  [[nodiscard]] static Installing start(std::string name);
  Installing(Installing&& other) noexcept;
  Installing& operator=(Installing&&) = delete;
  Installing(const Installing&) = delete;
  ~Installing();

 private:
  explicit Installing(std::string name) : name_(std::move(name)) {}
  std::string name_;
  bool active_ = true;
};
// Whether an install of exactly this name holds a guard now.
[[nodiscard]] bool is_installing(std::string_view name);

// One install of a name at a time: a second one waits here until the first has ended.
class InstallTurn {
 public:
  [[nodiscard]] static InstallTurn take(std::string_view name);
  InstallTurn(InstallTurn&&) noexcept = default;
  InstallTurn& operator=(InstallTurn&&) = delete;
  ~InstallTurn();

  struct Slot;  // one per name while an install of it waits or runs

 private:
  explicit InstallTurn(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<Slot> slot_;
};

// The local MCP servers as the plugins reach them; an empty function does nothing.
struct ServerControl {
  // Stops the plugin's servers (by their declared names) and waits for each to end.
  std::function<void(framework::App&, std::string_view plugin, const std::vector<std::string>& names)>
      stop_plugin_servers;
  // Stops the declared servers that may no longer run.
  std::function<void(framework::App&)> reconcile_file_servers;
};

// A managed state of the application.
class PluginsState {
 public:
  void set_server_control(ServerControl control);
  void stop_plugin_servers(framework::App& app, std::string_view plugin, const std::vector<std::string>& names) const;
  void reconcile_file_servers(framework::App& app) const;
  // reconcile_file_servers on a thread of the state's own; refused once shutdown began.
  void start_reconcile(framework::App& app);
  // The start's clean-up of the plugin store (remove_stale_staging, install.h) on a thread of
  // the state's own, so the set-up does not wait on the disk.
  void start_cleanup(framework::App& app);
  // Waits for the reconciling threads (the application's exit).
  void shutdown();

 private:
  struct Shared {
    ServerControl control;
    bool closed = false;  // shutdown began: no new thread
  };
  mutable base::Guarded<Shared> shared_;
  base::ThreadGroup threads_;
};

// The application's PluginsState's, doing nothing when it has none.
void stop_plugin_servers(framework::App& app, std::string_view plugin, const std::vector<std::string>& names);
void reconcile_file_servers(framework::App& app);

}  // namespace plugins
