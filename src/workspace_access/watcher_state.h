#pragma once
// The file-system watcher of the granted folders, as a managed state: a slot that the set-up step
// fills with the one recursive watcher (empty when creating it failed, and then nothing is ever
// watched), the set of folders whose watch was placed, and the pending changes with the flusher
// that reports them 300 ms after the first one. Copies share all of it.
//
// Thread-safety: all members are thread-safe. watch holds the slot lock while it places the
// watches and takes the watched-set lock inside it; unwatch takes them one after the other, so
// it never waits for a tree walk longer than one folder.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "workspace_access/access_state.h"

namespace platform::file_events {
class RecursiveWatcher;
}

namespace framework {
class App;
}

namespace workspace_access {

class ZorivuWatcher {
 public:
  ZorivuWatcher();

  // Replaces the watcher in the slot; nullptr empties it.
  void set(std::shared_ptr<platform::file_events::RecursiveWatcher> watcher);
  void watch(const std::filesystem::path& folder);
  void unwatch(const std::filesystem::path& folder);
  [[nodiscard]] bool is_watched(const std::filesystem::path& folder) const;

  // Queues changed paths; starts the flusher when none runs. `flush` receives each batch.
  void queue_changes(std::vector<std::filesystem::path> paths,
                     std::function<void(std::vector<std::filesystem::path>)> flush);
  // Empties the slot and ends the flusher (without a last batch); nothing is queued afterwards.
  void close();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The event handler's filter: keeps the paths some root of some scope reports, queues them, and
// emits "zorivu-external-changes" per scope (code first) when the batch is flushed. With
// AMBREL_LOG=debug each kept path is logged with `kind` (create, modify, remove).
void emit_external_change(framework::App& app, std::vector<std::filesystem::path> paths, std::string_view kind);

struct ZorivuExternalChanges {
  workspace_core::Scope scope;
  std::vector<std::string> paths;
};
[[nodiscard]] std::vector<ZorivuExternalChanges> group_by_scope(const ZorivuState& state,
                                                                const std::vector<std::filesystem::path>& paths);

// Creates the recursive watcher bound to `app` and stores it in the app's ZorivuWatcher; on
// failure prints "Failed to create filesystem watcher: {}" and leaves the slot empty.
void create_watcher(framework::App& app);

}  // namespace workspace_access
