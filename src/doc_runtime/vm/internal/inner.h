#pragma once
// The VM manager's shared state (internal to doc_runtime/vm): the machine's state machine, the
// backend, each boot's Live and the watchdog timers.
//
// Thread-safety: every member from any thread. The state lock (mutex_) guards shared_; the cv
// wakes all after every change. No lock is held across a backend call, a guest call or a status
// emission.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <variant>

#include "doc_runtime/vm/internal/backend.h"
#include "doc_runtime/vm/internal/idle.h"
#include "doc_runtime/vm/vm_manager.h"
#include "framework/timers.h"

namespace doc_runtime::vm {

// One boot.
class Live {
 public:
  Live(std::shared_ptr<GuestChannel> channel, std::uint64_t generation)
      : channel_(std::move(channel)), generation_(generation) {}
  [[nodiscard]] const std::shared_ptr<GuestChannel>& channel() const { return channel_; }
  [[nodiscard]] std::uint64_t generation() const { return generation_; }
  [[nodiscard]] bool prepared(const std::string& id);
  void mark_prepared(const std::string& id);
  void forget(const std::string& id);

 private:
  std::shared_ptr<GuestChannel> channel_;
  std::uint64_t generation_;
  std::mutex prepared_mutex_;  // guards prepared_
  std::set<std::string> prepared_;
};

struct StateStopped {};
struct StateStarting {};
struct StateRunning {
  std::shared_ptr<Live> live;
};
struct StateStopping {};
struct StateFailed {
  DocRuntimeError error;
};
using VmState = std::variant<StateStopped, StateStarting, StateRunning, StateStopping, StateFailed>;

struct Shared {
  VmState state = StateStopped{};
  std::uint64_t generation = 0;
  std::shared_ptr<VmBackend> backend;
  bool restarted = false;
};

class Inner : public std::enable_shared_from_this<Inner> {
 public:
  explicit Inner(VmHooks hooks) : hooks_(std::move(hooks)) {}
  ~Inner();

  [[nodiscard]] std::expected<std::shared_ptr<Live>, DocRuntimeError> ensure_running(framework::App& app,
                                                                                     const install::InstalledVm& image);
  // The boot's channel while the state is Running with that generation.
  [[nodiscard]] std::shared_ptr<GuestChannel> running_channel(std::uint64_t generation);
  void stop_where(framework::App& app, std::uint64_t generation);
  void recover_unresponsive(framework::App& app, std::uint64_t generation);

  [[nodiscard]] VmStateCopy state_copy();
  void stop(framework::App& app);
  void shutdown_on_exit(framework::App& app);
  void remove_session(std::string_view conversation_id);
  // After a failed run: a machine found dead (exited, or its agent connection ended) becomes Failed.
  void check_alive_after_failure(framework::App& app, std::uint64_t generation);
  void clear_restarted();

  idle::Activity& activity() { return activity_; }
  // Callers waiting for a start or stop to end (what a test waits for).
  [[nodiscard]] std::size_t waiting();
  const VmHooks& hooks() const { return hooks_; }

  // Watchdog timers by boot; ended ones are dropped when the next is set.
  void keep_watchdog(std::uint64_t generation, framework::Timer timer);

 private:
  // Under the state lock: Stopping, `restarted` cleared; the backend to stop.
  std::shared_ptr<VmBackend> begin_stop();
  // Without the lock: the status, the backend's stop, Stopped, the status.
  void finish_stop(framework::App& app, const std::shared_ptr<VmBackend>& backend);
  void emit(framework::App& app) {
    if (hooks_.emit_status) hooks_.emit_status(app);
  }
  VmHooks hooks_;
  std::mutex mutex_;  // the state lock: guards shared_
  std::condition_variable changed_;
  Shared shared_;
  std::size_t waiting_ = 0;
  idle::Activity activity_;
  std::mutex timers_mutex_;  // guards watchdogs_
  std::map<std::uint64_t, framework::Timer> watchdogs_;
};

}  // namespace doc_runtime::vm
