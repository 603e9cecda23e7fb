/*
 * Runs programs in the document VM, booting it when needed. VmManager::run gets the current boot
 * from Inner::ensure_running, prepares the session, sends exec over the boot's channel and reports
 * the outcome back to Inner. Inner moves one shared state under its lock and makes the slow
 * backend calls without it; Starting and Stopping make ensure_running and stop wait meanwhile.
 * Because the state can change while the lock is free, steps aimed at one boot carry its
 * generation and do nothing once that boot is gone.
 */
#include "doc_runtime/vm/vm_manager.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "doc_runtime/doc_runtime_state.h"
#include "doc_runtime/install/install.h"
#include "doc_runtime/paths.h"
#include "doc_runtime/protocol/internal/guest.h"
#include "doc_runtime/protocol/internal/id.h"
#include "doc_runtime/run/internal/run.h"
#include "doc_runtime/status/status.h"
#include "doc_runtime/vm/internal/channel.h"
#include "doc_runtime/vm/internal/grant.h"
#include "doc_runtime/vm/internal/inner.h"
#include "doc_runtime/vm/qemu/internal/qemu_backend.h"
#include "framework/app.h"

namespace doc_runtime::vm {

namespace p = doc_runtime::protocol;
using namespace std::chrono_literals;

namespace {

const DocRuntimeError kCancelled{DocErrorCode::Cancelled, "Die Ausführung wurde abgebrochen."};

// Cuts to whole milliseconds and caps at the largest uint64 instead of wrapping. 2,000,999,999 ns
// gives 2 s and 999,999 ns, so 2000 + 0 = 2000 ms.
std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = (d - secs).count();
  const auto s = static_cast<std::uint64_t>(secs.count());
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (s > kMax / 1000) return kMax;
  const std::uint64_t ms = s * 1000;
  const auto extra = static_cast<std::uint64_t>(nanos) / 1'000'000;
  return ms > kMax - extra ? kMax : ms + extra;
}

// The fixed environment of every exec.
std::map<std::string, std::string> exec_env() {
  return {
      {"LANG", "C.UTF-8"},
      {"LC_ALL", "C.UTF-8"},
      {"PYTHONDONTWRITEBYTECODE", "1"},
      {"PYTHONNOUSERSITE", "1"},
      {"PYTHONUTF8", "1"},
      {"TMPDIR", "/tmp"},
      {"MPLCONFIGDIR", "/tmp/mpl"},
      {"ZORV_SESSION_DIR", "/mnt/user-data"},
      {"ZORV_UPLOADS_DIR", "/mnt/user-data/uploads"},
      {"ZORV_OUTPUTS_DIR", "/mnt/user-data/outputs"},
      {"PDF_OUTPUT_DIR", "/mnt/user-data/outputs"},
      {"ZORV_SKILLS_DIR", "/mnt/skills"},
      {"ZORV_SOFFICE", "/usr/bin/soffice"},
  };
}

}  // namespace

VmHooks real_hooks() {
  VmHooks hooks;
  hooks.make_backend = [] { return qemu::make_backend(); };
  hooks.emit_status = [](framework::App& app) { status::emit_status(app); };
  hooks.installed_vm = [](framework::App& app) { return install::installed_vm(app); };
  return hooks;
}

// ---- Live

bool Live::prepared(const std::string& id) {
  std::lock_guard lock(prepared_mutex_);
  return prepared_.contains(id);
}
void Live::mark_prepared(const std::string& id) {
  std::lock_guard lock(prepared_mutex_);
  prepared_.insert(id);
}
void Live::forget(const std::string& id) {
  std::lock_guard lock(prepared_mutex_);
  prepared_.erase(id);
}

// ---- Inner

Inner::~Inner() {
  std::map<std::uint64_t, framework::Timer> timers;
  {
    std::lock_guard lock(timers_mutex_);
    timers.swap(watchdogs_);
  }
}

void Inner::keep_watchdog(std::uint64_t generation, framework::Timer timer) {
  // Declared outside the locked block, so the old timers are destroyed with timers_mutex_ free.
  // The swap empties the map, which leaves just the newest boot's timer in it.
  std::map<std::uint64_t, framework::Timer> old;
  {
    std::lock_guard lock(timers_mutex_);
    old.swap(watchdogs_);
    watchdogs_.emplace(generation, std::move(timer));
  }
  // Older boots' timers end here: each callback of theirs returns at once (its boot is gone).
}

// Returns the running boot, or starts one. Of several callers at once, one does the start; the
// others wait on changed_ and look at the state again.
std::expected<std::shared_ptr<Live>, DocRuntimeError> Inner::ensure_running(framework::App& app,
                                                                            const install::InstalledVm& image) {
  if (image.protocol_version != p::PROTOCOL_VERSION)
    return std::unexpected(DocRuntimeError{
        DocErrorCode::ProtocolMismatch,
        "Das installierte VM-Abbild passt nicht zu dieser App-Version. Bitte das Abbild neu installieren."});
  std::shared_ptr<VmBackend> backend;
  std::uint64_t generation = 0;
  {
    std::unique_lock lock(mutex_);
    bool waited_on_start = false;
    for (;;) {
      if (auto* running = std::get_if<StateRunning>(&shared_.state)) return running->live;
      if (std::holds_alternative<StateStarting>(shared_.state) ||
          std::holds_alternative<StateStopping>(shared_.state)) {
        // Remembered across wake-ups: a caller that waited for a start shares that start's error
        // instead of booting again at once. A caller that finds Failed on arrival does boot again.
        waited_on_start = waited_on_start || std::holds_alternative<StateStarting>(shared_.state);
        ++waiting_;
        changed_.wait(lock);
        --waiting_;
        continue;
      }
      if (auto* failed = std::get_if<StateFailed>(&shared_.state); failed && waited_on_start)
        return std::unexpected(failed->error);
      break;
    }
    if (!shared_.backend) shared_.backend = hooks_.make_backend();
    backend = shared_.backend;
    // Counted under the lock and also for a start that fails: if boot 1 fails, the next one is 2,
    // so a number never names two boots.
    generation = ++shared_.generation;
    shared_.state = StateStarting{};
    changed_.notify_all();
  }
  emit(app);
  auto started = backend->start(app, image);
  std::shared_ptr<Live> live;
  {
    std::lock_guard lock(mutex_);
    if (started) {
      live = std::make_shared<Live>(std::move(*started), generation);
      shared_.state = StateRunning{live};
    } else {
      shared_.state = StateFailed{started.error()};
    }
    changed_.notify_all();
  }
  // Only a boot that came up gets a watchdog. shared_from_this() needs this Inner to be owned by a
  // shared_ptr, as the VmManager constructor makes it.
  if (live) idle::spawn_watchdog(shared_from_this(), app, generation);
  emit(app);
  if (!live) return std::unexpected(started.error());
  return live;
}

// Null means that boot is not running or another has taken its place, so a holder of an old
// generation cannot reach the new machine.
std::shared_ptr<GuestChannel> Inner::running_channel(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (auto* running = std::get_if<StateRunning>(&shared_.state); running && running->live->generation() == generation)
    return running->live->channel();
  return nullptr;
}

std::shared_ptr<VmBackend> Inner::begin_stop() {
  shared_.state = StateStopping{};
  shared_.restarted = false;
  changed_.notify_all();
  return shared_.backend;
}

// The state stays Stopping for the whole backend stop, so ensure_running cannot start a new
// machine before the old one is gone.
void Inner::finish_stop(framework::App& app, const std::shared_ptr<VmBackend>& backend) {
  emit(app);
  if (backend) backend->stop(app);
  {
    std::lock_guard lock(mutex_);
    shared_.state = StateStopped{};
    changed_.notify_all();
  }
  emit(app);
}

void Inner::stop_where(framework::App& app, std::uint64_t generation) {
  std::shared_ptr<VmBackend> backend;
  {
    std::lock_guard lock(mutex_);
    auto* running = std::get_if<StateRunning>(&shared_.state);
    if (!running || running->live->generation() != generation) return;
    auto idle = activity_.idle_for();
    if (!idle || *idle < idle::kIdleLimit) return;
    backend = begin_stop();
  }
  finish_stop(app, backend);
}

// Stops a boot that no longer answers and starts it again once. The first call finds restarted
// false, ends in Stopped and boots again; if the new boot also hangs before a run has succeeded,
// restarted is still true and the state ends in Failed.
void Inner::recover_unresponsive(framework::App& app, std::uint64_t generation) {
  std::shared_ptr<VmBackend> backend;
  bool was_restarted = false;
  {
    std::lock_guard lock(mutex_);
    auto* running = std::get_if<StateRunning>(&shared_.state);
    if (!running || running->live->generation() != generation) return;
    was_restarted = shared_.restarted;
    // Set by hand, not through begin_stop(), which would clear the flag that must last into the
    // next boot.
    shared_.restarted = true;
    shared_.state = StateStopping{};
    changed_.notify_all();
    backend = shared_.backend;
  }
  emit(app);
  if (backend) backend->shutdown_within(app, idle::kRecoveryStop);
  {
    std::lock_guard lock(mutex_);
    if (was_restarted)
      shared_.state =
          StateFailed{DocRuntimeError{DocErrorCode::VmUnresponsive, "Die Dokument-VM reagiert nicht mehr."}};
    else
      shared_.state = StateStopped{};
    changed_.notify_all();
  }
  emit(app);
  if (was_restarted) return;
  auto image = hooks_.installed_vm ? hooks_.installed_vm(app) : std::nullopt;
  if (!image) return;
  auto live = ensure_running(app, *image);
  if (!live) base::log_line(fmt::format("doc-vm: restart after unanswered pings failed: {}", live.error().message));
}

std::size_t Inner::waiting() {
  std::lock_guard lock(mutex_);
  return waiting_;
}

VmStateCopy Inner::state_copy() {
  std::lock_guard lock(mutex_);
  struct Visitor {
    VmStateCopy operator()(const StateStopped&) const { return {VmStateKind::Stopped, {}}; }
    VmStateCopy operator()(const StateStarting&) const { return {VmStateKind::Starting, {}}; }
    VmStateCopy operator()(const StateRunning&) const { return {VmStateKind::Running, {}}; }
    VmStateCopy operator()(const StateStopping&) const { return {VmStateKind::Stopping, {}}; }
    VmStateCopy operator()(const StateFailed& f) const { return {VmStateKind::Failed, f.error}; }
  };
  return std::visit(Visitor{}, shared_.state);
}

void Inner::stop(framework::App& app) {
  std::shared_ptr<VmBackend> backend;
  {
    std::unique_lock lock(mutex_);
    // A start or stop under way is left to end first. Failed goes on to the backend's stop too,
    // which turns it into Stopped and drops the error.
    changed_.wait(lock, [&] {
      return !std::holds_alternative<StateStarting>(shared_.state) &&
             !std::holds_alternative<StateStopping>(shared_.state);
    });
    if (std::holds_alternative<StateStopped>(shared_.state)) return;
    backend = begin_stop();
  }
  finish_stop(app, backend);
}

// Unlike stop(), this does not wait for a start or stop under way to settle and emits no status;
// an existing backend is told to shut down within kRecoveryStop whatever the state.
void Inner::shutdown_on_exit(framework::App& app) {
  std::shared_ptr<VmBackend> backend;
  {
    std::lock_guard lock(mutex_);
    if (!std::holds_alternative<StateStopped>(shared_.state) && !std::holds_alternative<StateStopping>(shared_.state)) {
      shared_.state = StateStopping{};
      changed_.notify_all();
    }
    backend = shared_.backend;
  }
  if (backend) backend->shutdown_within(app, idle::kRecoveryStop);
  {
    std::lock_guard lock(mutex_);
    shared_.state = StateStopped{};
    changed_.notify_all();
  }
}

void Inner::remove_session(std::string_view conversation_id) {
  std::shared_ptr<Live> live;
  {
    std::lock_guard lock(mutex_);
    auto* running = std::get_if<StateRunning>(&shared_.state);
    if (!running) return;
    live = running->live;
  }
  const std::string id(conversation_id);
  // Forgotten before the call, so a later run prepares the session again whether or not the guest
  // confirms the removal.
  live->forget(id);
  auto answer = live->channel()->call("session.remove", p::guest::SessionParams{id}.to_json(), 30s);
  if (!answer) base::log_line(fmt::format("doc-vm: session.remove {} failed: {}", id, answer.error().message));
}

void Inner::check_alive_after_failure(framework::App& app, std::uint64_t generation) {
  std::shared_ptr<VmBackend> backend;
  {
    std::lock_guard lock(mutex_);
    auto* running = std::get_if<StateRunning>(&shared_.state);
    if (!running || running->live->generation() != generation || !shared_.backend) return;
    backend = shared_.backend;
  }
  // Asked without the lock, so the state is checked again afterwards: a stop or a new boot in the
  // meantime must not be turned into Failed.
  if (backend->is_running()) return;
  {
    std::lock_guard lock(mutex_);
    auto* running = std::get_if<StateRunning>(&shared_.state);
    if (!running || running->live->generation() != generation) return;
    shared_.state =
        StateFailed{DocRuntimeError{DocErrorCode::VmUnresponsive, "Die Dokument-VM wurde unerwartet beendet."}};
    changed_.notify_all();
  }
  backend->shutdown_within(app, idle::kRecoveryStop);
  emit(app);
}

void Inner::clear_restarted() {
  std::lock_guard lock(mutex_);
  shared_.restarted = false;
}

// ---- VmManager

VmManager::VmManager() : VmManager(real_hooks()) {}
VmManager::VmManager(VmHooks hooks) : inner_(std::make_shared<Inner>(std::move(hooks))) {}
VmManager::~VmManager() = default;

VmStateCopy VmManager::state() const { return inner_->state_copy(); }
void VmManager::stop(framework::App& app) { inner_->stop(app); }
void VmManager::shutdown_on_exit(framework::App& app) { inner_->shutdown_on_exit(app); }
void VmManager::remove_session(std::string_view conversation_id) { inner_->remove_session(conversation_id); }

// Boots if needed, then runs one program and returns its output. Errors before a live boot return
// directly; from there on the lambda collects all results, so each failure is followed by the
// check whether the machine died.
std::expected<run::RunOutput, DocRuntimeError> VmManager::run(framework::App& app, const install::InstalledVm& image,
                                                              doc_runtime::run::RunRequest request) {
  if (!p::is_valid_id(request.conversation_id))
    return std::unexpected(DocRuntimeError{DocErrorCode::SessionInvalid, "Ungültige Sitzungs-ID."});
  if (!p::is_valid_id(request.call_id))
    return std::unexpected(DocRuntimeError{DocErrorCode::SpawnFailed, "Ungültige Aufruf-ID."});
  auto activity = inner_->activity().begin();

  auto live = inner_->ensure_running(app, image);
  if (!live) return std::unexpected(live.error());
  const std::uint64_t generation = (*live)->generation();

  auto outcome = [&]() -> std::expected<run::RunOutput, DocRuntimeError> {
    auto root = paths::root_dir(app);
    if (!root) return std::unexpected(root.error());
    auto session = paths::session_paths(app, request.conversation_id);
    if (!session) return std::unexpected(session.error());
    if (auto granted = grant_guest_access(*session, *root / paths::kSkills); !granted)
      return std::unexpected(granted.error());

    const auto& channel = (*live)->channel();
    // Once per session and boot: a new boot has a new Live with an empty set, so the session is
    // prepared again there. A failed call marks nothing and the next run tries again.
    if (!(*live)->prepared(request.conversation_id)) {
      auto prepared = channel->call("session.prepare", p::guest::SessionParams{request.conversation_id}.to_json(), 30s);
      if (!prepared) return std::unexpected(prepared.error());
      (*live)->mark_prepared(request.conversation_id);
    }

    p::guest::ExecParams exec;
    exec.process_id = request.call_id;
    exec.conversation_id = request.conversation_id;
    exec.program = request.program;
    exec.args = std::move(request.args);
    exec.cwd = request.guest_cwd.value_or("/mnt/user-data/outputs");
    exec.env = exec_env();
    exec.timeout_ms = whole_ms(request.timeout);
    exec.stdout_limit = {12288, 18432};
    exec.stderr_limit = {12288, 18432};

    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto* state = app.state<DocRuntimeState>();
    const std::string call_id = request.call_id;
    if (state) {
      // Captured by value, because the hook is handed to cancels and must not refer to this frame.
      // The flag is set before the kill is sent, so an exec that ends because of the kill is
      // already seen as cancelled.
      auto hook = [cancelled, channel, call_id] {
        cancelled->store(true);
        auto killed = channel->call("kill", p::guest::KillParams{call_id}.to_json(), 5s);
        if (!killed) base::log_line(fmt::format("doc-vm: kill {} failed: {}", call_id, killed.error().message));
      };
      state->cancels.register_call(call_id, hook);
      // The hook may have run by now; the exec must then not be sent, since the kill for it has
      // already gone out.
      if (cancelled->load()) {
        state->cancels.unregister(call_id);
        return std::unexpected(kCancelled);
      }
    }
    // The host waits 30 s longer than the guest: with a timeout of 120 s the guest gets 120,000 ms
    // and the call 150 s, so the guest can report timed_out itself before the call gives up.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout) + 30s;
    auto answer = channel->call("exec", exec.to_json(), wait);
    if (state) state->cancels.unregister(call_id);
    if (cancelled->load()) return std::unexpected(kCancelled);
    if (!answer) return std::unexpected(answer.error());
    auto result = p::decode<p::guest::ExecResult>(*answer);
    if (!result) return std::unexpected(rpc_error_to_doc(result.error()));
    run::RunOutput out;
    out.stdout_text = std::move(result->stdout_text);
    out.stderr_text = std::move(result->stderr_text);
    out.exit_code = result->exit_code;
    out.duration_ms = result->duration_ms;
    out.timed_out = result->timed_out;
    out.truncated = result->truncated;
    out.oom_killed = result->oom_killed;
    return out;
  }();

  // Success means that the guest answered, whatever the exit code, and gives back the one restart.
  // A cancelled run counts as a failure here but changes nothing while the machine is alive.
  if (outcome)
    inner_->clear_restarted();
  else
    inner_->check_alive_after_failure(app, generation);
  return outcome;
}

}  // namespace doc_runtime::vm
