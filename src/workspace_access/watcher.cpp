#include <sys/inotify.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/debug_quoted.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/panic_barrier.h"
#include "base/utf8.h"
#include "framework/app.h"
#include "framework/timers.h"
#include "platform/file_events/recursive_watcher.h"
#include "workspace_access/internal/change_filter.h"
#include "workspace_access/watcher_state.h"
#include "workspace_core/mounts.h"

namespace workspace_access {

namespace fs = std::filesystem;
using platform::file_events::RecursiveWatcher;

struct ZorivuWatcher::Shared {
  // Held by watch for the whole walk; `pointer` is the same watcher for unwatch.
  base::Guarded<std::shared_ptr<RecursiveWatcher>> slot;
  base::Guarded<std::shared_ptr<RecursiveWatcher>> pointer;
  base::Guarded<PathSet> watched;

  // A plain lock, not base::Guarded: it guards the flusher's four fields below together.
  std::mutex pending_mutex;
  PathSet pending;
  bool running = false;
  bool closed = false;
  framework::Timer flusher;  // set while running

  ~Shared() { stop_flusher(); }

  // A running flush has ended on return (unless it is the caller).
  void stop_flusher() {
    framework::Timer stopping;
    {
      std::lock_guard lock(pending_mutex);
      closed = true;
      stopping = std::move(flusher);
    }
    stopping.cancel();
  }

  // Every 300 ms while changes come in; the first tick that finds none ends the run.
  void flush_tick(const std::function<void(std::vector<fs::path>)>& flush) {
    std::vector<fs::path> batch;
    framework::Timer ended;
    {
      std::lock_guard lock(pending_mutex);
      if (closed) return;
      if (pending.empty()) {
        running = false;
        ended = std::move(flusher);  // dropped from inside its own tick: no further ticks
        return;
      }
      batch.assign(pending.begin(), pending.end());
      pending.clear();
    }
    flush(std::move(batch));
  }
};

ZorivuWatcher::ZorivuWatcher() : shared_(std::make_shared<Shared>()) {}

void ZorivuWatcher::set(std::shared_ptr<RecursiveWatcher> watcher) {
  // The old watcher goes after the lock is released.
  std::shared_ptr<RecursiveWatcher> old = shared_->slot.with_lock([&](auto& slot) {
    shared_->pointer.with_lock([&](auto& pointer) { pointer = watcher; });
    return std::exchange(slot, std::move(watcher));
  });
}

void ZorivuWatcher::watch(const fs::path& folder) {
  if (workspace_core::is_network_path(folder)) return;
  shared_->slot.with_lock([&](auto& slot) {
    if (shared_->watched.with_lock([&](const PathSet& set) { return set.contains(folder); })) return;
    if (!slot || !slot->watch(folder)) return;
    shared_->watched.with_lock([&](PathSet& set) { set.insert(folder); });
  });
}

void ZorivuWatcher::unwatch(const fs::path& folder) {
  shared_->watched.with_lock([&](PathSet& set) { set.erase(folder); });
  // Not the slot lock: a tree walk may hold it, and the walk stops on the root's cancel flag.
  auto watcher = shared_->pointer.with_lock([](const auto& pointer) { return pointer; });
  if (watcher) watcher->unwatch(folder);
}

bool ZorivuWatcher::is_watched(const fs::path& folder) const {
  return shared_->watched.with_lock([&](const PathSet& set) { return set.contains(folder); });
}

void ZorivuWatcher::queue_changes(std::vector<fs::path> paths, std::function<void(std::vector<fs::path>)> flush) {
  std::lock_guard lock(shared_->pending_mutex);
  if (shared_->closed) return;
  for (auto& p : paths) shared_->pending.insert(std::move(p));
  if (shared_->running) return;
  shared_->running = true;
  // The batch is emitted from the blocking pool: an emit may wait on the front end.
  Shared* raw = shared_.get();
  shared_->flusher = framework::timers().every(
      std::chrono::milliseconds(300), std::chrono::milliseconds(300), "zorivu-flusher",
      [raw, flush = std::move(flush)] { raw->flush_tick(flush); }, framework::TimerRuns::OnBlockingPool);
}

void ZorivuWatcher::close() {
  set(nullptr);
  {
    std::lock_guard lock(shared_->pending_mutex);
    shared_->pending.clear();
  }
  shared_->stop_flusher();
}

std::vector<ZorivuExternalChanges> group_by_scope(const ZorivuState& state, const std::vector<fs::path>& paths) {
  auto protected_locations = state.protected_locations();
  std::vector<ZorivuExternalChanges> groups;
  for (workspace_core::Scope scope : workspace_core::kScopes) {
    auto roots = state.roots_snapshot(scope);
    ZorivuExternalChanges group{scope, {}};
    for (const auto& p : paths) {
      for (const auto& root : roots) {
        if (reports_change(scope, root, p, *protected_locations)) {
          group.paths.push_back(base::utf8_lossy(p.native()));
          break;
        }
      }
    }
    if (!group.paths.empty()) groups.push_back(std::move(group));
  }
  return groups;
}

namespace {

// Emits one event per scope of a flushed batch, code first; a failed emit loses the batch.
std::function<void(std::vector<fs::path>)> emitter(framework::App& app, const ZorivuState& state) {
  return [&app, state](std::vector<fs::path> batch) {
    for (auto& group : group_by_scope(state, batch)) {
      nlohmann::ordered_json payload;
      payload["scope"] = std::string(workspace_core::wire_name(group.scope));
      payload["paths"] = group.paths;
      app.emit("zorivu-external-changes", payload.dump());
    }
  };
}

}  // namespace

void emit_external_change(framework::App& app, std::vector<fs::path> paths, std::string_view kind) {
  auto* state = app.state<ZorivuState>();
  auto* watcher = app.state<ZorivuWatcher>();
  if (!state || !watcher) return;
  auto protected_locations = state->protected_locations();
  std::vector<fs::path> kept;
  std::vector<std::pair<workspace_core::Scope, std::vector<fs::path>>> roots;
  for (workspace_core::Scope scope : workspace_core::kScopes) roots.emplace_back(scope, state->roots_snapshot(scope));
  for (auto& p : paths) {
    bool keep = false;
    for (const auto& [scope, list] : roots) {
      for (const auto& root : list) {
        if (reports_change(scope, root, p, *protected_locations)) {
          keep = true;
          break;
        }
      }
      if (keep) break;
    }
    if (keep) kept.push_back(std::move(p));
  }
  if (kept.empty()) return;
  if (base::debug_enabled()) {
    for (const auto& p : kept) {
      base::log("zorivu", "change " + std::string(kind) + " " + base::debug_quoted(p.native()));
    }
  }
  watcher->queue_changes(std::move(kept), emitter(app, *state));
}

namespace {

std::string_view kind_name(platform::file_events::ChangeKind kind) {
  using platform::file_events::ChangeKind;
  switch (kind) {
    case ChangeKind::Create: return "create";
    case ChangeKind::Modify: return "modify";
    case ChangeKind::Remove: return "remove";
    case ChangeKind::Overflow: break;
  }
  return "overflow";
}

// A positive whole number from the environment, else 0.
std::uint64_t test_seam(const char* name) {
  const char* v = std::getenv(name);
  std::uint64_t n = 0;
  if (!v) return 0;
  const char* end = v + std::strlen(v);
  auto [at, ec] = std::from_chars(v, end, n);
  return ec == std::errc{} && at == end ? n : 0;
}

// Test seams, read once when the watcher is made, so e2e tests can drive the failure paths
// through the real program. Both can only make the watcher see less, never more:
// AMBREL_TEST_WATCH_LIMIT=N makes the Nth placement of a watch and every later one fail with
// ENOSPC, as a full fs.inotify.max_user_watches would; AMBREL_TEST_WATCH_OVERFLOW_AT=N turns
// the Nth event read into a lost-events overflow.
void apply_test_seams(platform::file_events::WatcherOptions& options) {
  if (std::uint64_t limit = test_seam("AMBREL_TEST_WATCH_LIMIT")) {
    auto placed = std::make_shared<std::atomic<std::uint64_t>>(0);
    options.add_watch = [limit, placed](int fd, const char* path, std::uint32_t mask) {
      if (++*placed >= limit) {
        errno = ENOSPC;
        return -1;
      }
      return ::inotify_add_watch(fd, path, mask);
    };
  }
  options.overflow_at_event = test_seam("AMBREL_TEST_WATCH_OVERFLOW_AT");
}

}  // namespace

void create_watcher(framework::App& app) {
  auto* watcher = app.state<ZorivuWatcher>();
  if (!watcher) return;
  platform::file_events::WatcherOptions options;
  options.skip = [](const fs::path& root, const fs::path& folder) { return skip_watch(root, folder); };
  apply_test_seams(options);
  auto created = RecursiveWatcher::create(
      [&app](const platform::file_events::Change& change) {
        if (change.kind == platform::file_events::ChangeKind::Overflow) {
          // Events were lost: the roots themselves stand for whatever changed in them.
          auto* w = app.state<ZorivuWatcher>();
          auto* state = app.state<ZorivuState>();
          if (!w || !state) return;
          std::vector<fs::path> roots = change.paths;
          w->queue_changes(std::move(roots), emitter(app, *state));
          return;
        }
        emit_external_change(app, change.paths, kind_name(change.kind));
      },
      std::move(options));
  if (!created) {
    std::fprintf(stderr, "Failed to create filesystem watcher: %s\n", created.error().c_str());
    return;
  }
  watcher->set(std::shared_ptr<RecursiveWatcher>(std::move(*created)));
  // The watcher's thread reads the app's states: it ends before they do, however the app ends.
  app.on_destroy([&app] {
    if (auto* w = app.state<ZorivuWatcher>()) w->close();
  });
}

}  // namespace workspace_access
