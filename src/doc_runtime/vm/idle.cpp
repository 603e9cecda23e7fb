/*
 * Counts the runs in progress and lets one timer per boot act on that count. An ActivityGuard
 * keeps the count raised for as long as it lives. Each watchdog tick looks up its boot's channel,
 * then either pings the guest when a ping is due or, after enough idle time, asks for a stop. Once
 * that boot has no running channel, the watchdog does nothing more.
 */
#include "doc_runtime/vm/internal/idle.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/log.h"
#include "doc_runtime/vm/internal/inner.h"
#include "framework/runtime.h"
#include "framework/timers.h"

namespace doc_runtime::vm::idle {

Activity::Activity() : last_(base::clock().steady_now()) {}

ActivityGuard Activity::begin() {
  std::lock_guard lock(mutex_);
  ++busy_;
  last_ = base::clock().steady_now();
  // The guard cannot be copied or moved; it is built directly in the caller's object, so end()
  // runs once per begin().
  return ActivityGuard(*this);
}

void Activity::end() {
  std::lock_guard lock(mutex_);
  if (busy_ > 0) --busy_;
  last_ = base::clock().steady_now();
}

std::optional<std::chrono::steady_clock::duration> Activity::idle_for() {
  std::lock_guard lock(mutex_);
  if (busy_ > 0) return std::nullopt;
  return base::clock().steady_now() - last_;
}

std::uint64_t Activity::busy() {
  std::lock_guard lock(mutex_);
  return busy_;
}

ActivityGuard::~ActivityGuard() { activity_->end(); }

namespace {

// One boot's watchdog; lives in its timer's callback.
struct Watchdog {
  std::weak_ptr<Inner> inner;
  framework::App* app;
  std::uint64_t generation;
  std::chrono::steady_clock::time_point last_ping;
  std::uint32_t failed = 0;
  bool ended = false;

  void tick() {
    if (ended) return;
    // The weak reference keeps the timer from prolonging the manager's life.
    auto owner = inner.lock();
    if (!owner) {
      ended = true;
      return;
    }
    auto channel = owner->running_channel(generation);
    if (!channel) {
      ended = true;
      return;
    }
    auto idle = owner->activity().idle_for();
    // An empty value means a run is in progress, so however long it takes, the machine is pinged
    // and not stopped.
    if (!idle || *idle < kIdleLimit) {
      const auto now = base::clock().steady_now();
      // Whole seconds are compared, so 29.9 s counts as 29 and waits for the next tick. The
      // interval runs from the start of a ping: one that times out after 10 s is followed by the
      // next about 20 s later.
      if (std::chrono::duration_cast<std::chrono::seconds>(now - last_ping) < kPingInterval) return;
      last_ping = now;
      auto answer = channel->call("ping", nlohmann::json::object(), kPingTimeout);
      if (answer) {
        // Only failures in a row count; one answer clears them.
        failed = 0;
        return;
      }
      ++failed;
      base::log_line(fmt::format("doc-vm: ping {}/{} failed: {}", failed, kMaxFailedPings, answer.error().message));
      if (failed >= kMaxFailedPings) {
        ended = true;
        owner->recover_unresponsive(*app, generation);
      }
      return;
    }
    owner->stop_where(*app, generation);
    // If the channel is still there after the stop request, the watchdog stays active and decides
    // afresh on the next tick.
    if (!owner->running_channel(generation)) ended = true;
  }
};

}  // namespace

void spawn_watchdog(const std::shared_ptr<Inner>& inner, framework::App& app, std::uint64_t generation) {
  // The callback shares this object, so the failure count and last ping time survive between
  // ticks. Starting last_ping at now puts the first ping about 30 s after this point.
  auto dog = std::make_shared<Watchdog>(Watchdog{inner, &app, generation, base::clock().steady_now()});
  try {
    auto timer = framework::timers().every(
        kTick, kTick, "doc-vm-watchdog", [dog] { dog->tick(); }, framework::TimerRuns::OnBlockingPool);
    inner->keep_watchdog(generation, std::move(timer));
  } catch (const std::exception& e) {
    base::log_line(fmt::format("doc-vm: watchdog thread could not start: {}", e.what()));
  }
}

}  // namespace doc_runtime::vm::idle
