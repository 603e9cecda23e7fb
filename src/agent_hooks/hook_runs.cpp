#include "agent_hooks/hook_runs.h"

#include <chrono>
#include <mutex>
#include <unordered_map>

#include "base/clock.h"

namespace hooks {
namespace {

constexpr auto kUnclaimedLifetime = std::chrono::minutes(10);

struct Run {
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  std::chrono::steady_clock::time_point created;
  bool started = false;
  bool finished = false;
};

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, Run> runs;
};

Registry& registry() {
  static Registry r;
  return r;
}

void prune_locked(Registry& r) {
  auto now = base::clock().steady_now();
  std::erase_if(r.runs, [&](const auto& item) {
    const Run& run = item.second;
    return run.finished || (!run.started && now - run.created > kUnclaimedLifetime);
  });
}

Run& entry_locked(Registry& r, const std::string& run_id) {
  auto [it, inserted] = r.runs.try_emplace(run_id);
  if (inserted) it->second.created = base::clock().steady_now();
  return it->second;
}

}  // namespace

void hooks_cancel(const std::string& run_id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  prune_locked(r);
  entry_locked(r, run_id).cancelled->store(true);
}

std::shared_ptr<std::atomic<bool>> run_cancel_flag(const std::string& run_id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  Run& run = entry_locked(r, run_id);
  run.started = true;
  return run.cancelled;
}

void finish_run(const std::string& run_id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.runs.find(run_id); it != r.runs.end()) it->second.finished = true;
}

bool is_cancelled(const std::string& run_id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.runs.find(run_id);
  return it != r.runs.end() && it->second.cancelled->load();
}

void prune_runs() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  prune_locked(r);
}

}  // namespace hooks
