/*
 * Turns server statuses and tools into JSON and runs the waiting, timer and exit side of the
 * shared state. Waiters sleep on a generation counter that notify() and a fake clock's advance
 * raise, then test their condition again. Kept timers sit in a locked list but are cancelled
 * outside its lock, and shutdown() sets the exit flag before it empties that list.
 */
#include "local_mcp/state.h"

#include <algorithm>

#include "base/clock.h"

namespace local_mcp {

nlohmann::ordered_json status_json(const ServerStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  switch (status.state) {
    case ServerStatus::State::Stopped: out["state"] = "stopped"; break;
    case ServerStatus::State::Starting: out["state"] = "starting"; break;
    case ServerStatus::State::Running: out["state"] = "running"; break;
    case ServerStatus::State::Error:
      out["state"] = "error";
      out["message"] = status.message;
      break;
    case ServerStatus::State::NeedsAuth:
      out["state"] = "needs-auth";
      out["message"] = status.message;
      break;
  }
  return out;
}

nlohmann::ordered_json tool_json(const McpTool& tool) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = tool.name;
  out["exposedName"] = tool.exposed_name;
  out["description"] = tool.description;
  // The schema changes JSON type by way of its text; nlohmann::json sorts object keys, so the
  // ordered copy lists them sorted.
  out["inputSchema"] = nlohmann::ordered_json::parse(tool.input_schema.dump());
  out["readOnly"] = tool.read_only;
  out["alwaysLoad"] = tool.always_load;
  return out;
}

Changes::Changes() {
  listener_ = base::FakeClock::add_advance_listener([signal = signal_] { signal->notify(); });
}

Changes::~Changes() { base::FakeClock::remove_advance_listener(listener_); }

void Changes::Signal::notify() {
  {
    // Raised under the mutex, so a waiter cannot test the old number and then fall asleep past
    // this wake-up.
    std::lock_guard lock(mutex);
    ++generation;
  }
  cv.notify_all();
}

void Changes::notify() { signal_->notify(); }

bool Changes::wait_until(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) {
  Signal& s = *signal_;
  for (;;) {
    std::uint64_t seen;
    {
      // Read before done() runs: if a change during done() turns the 4 seen here into 5, the wait
      // below returns at once. The mutex is free while done() runs, so done() may take other
      // locks.
      std::lock_guard lock(s.mutex);
      seen = s.generation;
    }
    if (done()) return true;
    const auto now = base::clock().steady_now();
    if (now >= deadline) return false;
    std::unique_lock lock(s.mutex);
    // The real time left; with a fake clock an advance wakes the wait long before.
    s.cv.wait_for(lock, deadline - now, [&] { return s.generation != seen; });
  }
}

LocalMcpState::LocalMcpState() = default;

LocalMcpState::~LocalMcpState() { shutdown(); }

void LocalMcpState::remove_runtime(const std::string& id) {
  with_runtimes([&](auto& table) { table.erase(id); });
}

std::uint64_t LocalMcpState::keep_timer(framework::Timer timer) {
  const std::uint64_t id = next_timer_id_.fetch_add(1);
  std::vector<KeptTimer> done;
  timers_.with_lock([&](auto& timers) {
    auto fired = std::ranges::partition(timers, [](const KeptTimer& t) { return t.timer.pending(); });
    done.assign(std::make_move_iterator(fired.begin()), std::make_move_iterator(fired.end()));
    timers.erase(fired.begin(), fired.end());
    // The flag is tested under the list's lock: shutdown() sets it before taking that lock, so a
    // timer is either in the list it empties or refused here. A refused timer's id matches nothing
    // in cancel_timer.
    if (!exiting()) timers.push_back({id, std::move(timer)});
  });
  // Dropped outside the lock: a handle's cancel may wait for its running callback.
  return id;
}

void LocalMcpState::cancel_timer(std::uint64_t id) {
  std::vector<KeptTimer> taken;
  timers_.with_lock([&](auto& timers) {
    auto it = std::ranges::find(timers, id, &KeptTimer::id);
    if (it == timers.end()) return;
    taken.push_back(std::move(*it));
    timers.erase(it);
  });
  for (auto& t : taken) t.timer.cancel();
}

void LocalMcpState::shutdown() {
  begin_exit();
  std::vector<KeptTimer> timers;
  timers_.with_lock([&](auto& kept) { timers.swap(kept); });
  for (auto& t : timers) t.timer.cancel();
  threads_.join_all();
}

}  // namespace local_mcp
