/*
 * Coordinates concurrent plugin operations through process-wide objects and the application's
 * PluginsState. The function-local statics are created on first use, which the language makes
 * thread-safe. An install takes its turn by name and marks itself in the install list, and both
 * are undone by destructors, so early returns and exceptions release them too. PluginsState keeps
 * the server callbacks and the closed flag under one lock, and shutdown sets that flag before it
 * joins the threads.
 */
#include "plugins/state.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <system_error>

#include "framework/app.h"
#include "plugins/install.h"
#include "plugins/internal/store.h"

namespace plugins {
namespace {

std::mutex& state_mutex() {
  static std::mutex mutex;  // guards the plugin store's files, not data in memory
  return mutex;
}

// The names of the installs past their copy, each once per install.
base::Guarded<std::vector<std::string>>& installing() {
  static base::Guarded<std::vector<std::string>> names;
  return names;
}

}  // namespace

std::unique_lock<std::mutex> lock_state() { return std::unique_lock(state_mutex()); }

Installing Installing::start(std::string name) {
  installing().with_lock([&](std::vector<std::string>& names) { names.push_back(name); });
  return Installing(std::move(name));
}

// The source is made inactive so that one start leads to one removal.
Installing::Installing(Installing&& other) noexcept : name_(std::move(other.name_)), active_(other.active_) {
  other.active_ = false;
}

Installing::~Installing() {
  if (!active_) return;
  installing().with_lock([&](std::vector<std::string>& names) {
    // Removes a single entry: with "a" listed twice, the end of one guard leaves the other, and
    // is_installing("a") stays true.
    if (auto it = std::ranges::find(names, name_); it != names.end()) names.erase(it);
  });
}

bool is_installing(std::string_view name) {
  return installing().with_lock(
      [&](const std::vector<std::string>& names) { return std::ranges::find(names, name) != names.end(); });
}

// One slot per name with an install waiting or running; dropped with its last holder.
struct InstallTurn::Slot {
  std::string name;
  bool busy = false;
  std::size_t holders = 0;
};

namespace {

struct Turns {
  std::mutex mutex;  // guards slots and every slot's fields
  std::condition_variable freed;
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, std::shared_ptr<InstallTurn::Slot>, std::less<>> slots;
};

Turns& turns() {
  static Turns all;
  return all;
}

}  // namespace

InstallTurn InstallTurn::take(std::string_view name) {
  Turns& all = turns();
  std::unique_lock lock(all.mutex);
  auto it = all.slots.find(name);
  if (it == all.slots.end())
    it = all.slots.emplace(std::string(name), std::make_shared<Slot>(Slot{std::string(name)})).first;
  std::shared_ptr<Slot> slot = it->second;
  // Counted before the wait, so the slot outlives the running install. With A running and B
  // waiting the count is 2; A's end lowers it to 1 and the slot stays for B. Otherwise a third
  // caller could create a fresh slot and run beside B.
  ++slot->holders;
  all.freed.wait(lock, [&] { return !slot->busy; });
  slot->busy = true;
  return InstallTurn(std::move(slot));
}

InstallTurn::~InstallTurn() {
  // A moved-from turn has a null slot and releases nothing.
  if (!slot_) return;
  Turns& all = turns();
  {
    std::lock_guard lock(all.mutex);
    slot_->busy = false;
    // slot_ still owns the slot while the map drops its share, so the name passed to erase stays
    // valid.
    if (--slot_->holders == 0) all.slots.erase(slot_->name);
  }
  // Waiters for different names share one condition variable; waking just one could pick a name
  // that is still busy.
  all.freed.notify_all();
}

void PluginsState::set_server_control(ServerControl control) {
  shared_.with_lock([&](Shared& s) { s.control = std::move(control); });
}

void PluginsState::stop_plugin_servers(framework::App& app, std::string_view plugin,
                                       const std::vector<std::string>& names) const {
  // The function is copied out and called after the lock is released, so a slow stop does not
  // block other users of the state.
  auto stop = shared_.with_lock([](const Shared& s) { return s.control.stop_plugin_servers; });
  if (stop) stop(app, plugin, names);
}

void PluginsState::reconcile_file_servers(framework::App& app) const {
  auto reconcile = shared_.with_lock([](const Shared& s) { return s.control.reconcile_file_servers; });
  if (reconcile) reconcile(app);
}

void PluginsState::start_reconcile(framework::App& app) {
  // Checked and started under the state's lock, so shutdown never misses a thread.
  shared_.with_lock([&](Shared& s) {
    if (s.closed || !s.control.reconcile_file_servers) return;
    // The thread holds app by reference, so app must live until shutdown has joined it.
    threads_.start("plugins-reconcile", [&app, reconcile = s.control.reconcile_file_servers] { reconcile(app); });
  });
}

void PluginsState::start_cleanup(framework::App& app) {
  // Worked out before the lock and moved into the thread, which therefore needs no reference to
  // app.
  auto paths = Paths::of(app);
  if (!paths) return;
  shared_.with_lock([&](Shared& s) {
    if (s.closed) return;
    try {
      threads_.start("plugins-cleanup", [paths = *std::move(paths)] { remove_stale_staging(paths); });
    } catch (const std::system_error&) {
      // Without a thread the next install of each plugin clears its cache folder.
    }
  });
}

void PluginsState::shutdown() {
  // Once this lock is released, neither start function adds a thread, so the join below covers the
  // whole group.
  shared_.with_lock([](Shared& s) { s.closed = true; });
  threads_.join_all();
}

void stop_plugin_servers(framework::App& app, std::string_view plugin, const std::vector<std::string>& names) {
  if (const auto* state = app.state<PluginsState>()) state->stop_plugin_servers(app, plugin, names);
}

void reconcile_file_servers(framework::App& app) {
  if (const auto* state = app.state<PluginsState>()) state->reconcile_file_servers(app);
}

}  // namespace plugins
