#pragma once
// The VM's idle watchdog: per boot, a repeating timer on the runtime (every 5 s, on the blocking
// pool) that stops the machine once no run has been in progress for 600 s and pings the guest
// every 30 s; three unanswered pings in a row restart the machine once, a second time leave it
// Failed. The runs keep the activity count it reads.
//
// Thread-safety: Activity from any thread (one private lock; taken inside the manager's state
// lock by the idle stop, never the other way round).

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace framework {
class App;
}

namespace doc_runtime::vm {
class Inner;
}

namespace doc_runtime::vm::idle {

inline constexpr std::chrono::seconds kTick{5};
inline constexpr std::chrono::seconds kIdleLimit{600};
inline constexpr std::chrono::seconds kPingInterval{30};
inline constexpr std::chrono::seconds kPingTimeout{10};
inline constexpr std::uint32_t kMaxFailedPings = 3;
inline constexpr std::chrono::seconds kRecoveryStop{5};

class Activity;

// Ends one activity when it goes.
class ActivityGuard {
 public:
  explicit ActivityGuard(Activity& activity) : activity_(&activity) {}
  ActivityGuard(const ActivityGuard&) = delete;
  ActivityGuard& operator=(const ActivityGuard&) = delete;
  ~ActivityGuard();

 private:
  Activity* activity_;
};

class Activity {
 public:
  Activity();
  // busy + 1, last = now.
  [[nodiscard]] ActivityGuard begin();
  // Nothing while a run is in progress, else the time since the count last changed.
  [[nodiscard]] std::optional<std::chrono::steady_clock::duration> idle_for();
  // Runs in progress (what a test waits for before it lets a start finish).
  [[nodiscard]] std::uint64_t busy();

 private:
  friend class ActivityGuard;
  void end();
  std::mutex mutex_;  // guards busy_ and last_
  std::uint64_t busy_ = 0;
  std::chrono::steady_clock::time_point last_;
};

// Starts the watchdog of one boot; a timer that cannot be set is logged and the boot has none.
void spawn_watchdog(const std::shared_ptr<Inner>& inner, framework::App& app, std::uint64_t generation);

}  // namespace doc_runtime::vm::idle
