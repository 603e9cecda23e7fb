#pragma once
// The one document VM: started on demand by the first run that needs it, each conversation's
// session prepared once per boot, every run sent to the guest as "exec" with a fixed environment,
// cancels turned into "kill", a machine that died under a run noticed, and stops on request, when
// idle (the watchdog) and at exit. Every change of state is published through the runtime status.
//
// VmManager is a cheap handle on one shared Inner (also held by each boot's watchdog and the runs
// in progress). Lock order: the state lock, then the activity lock; neither is held across a
// backend call, a guest call or a status emission.
//
// Thread-safety: every member from any thread; run blocks (call it on the blocking pool).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "doc_runtime/internal/error.h"

namespace framework {
class App;
}
namespace doc_runtime::install {
struct InstalledVm;
}
namespace doc_runtime::run {
struct RunRequest;
struct RunOutput;
}  // namespace doc_runtime::run

namespace doc_runtime::vm {

class VmBackend;
class Inner;

enum class VmStateKind : std::uint8_t { Stopped, Starting, Running, Stopping, Failed };

// The state as others may see it: Running without its boot, Failed with a copy of its error.
struct VmStateCopy {
  VmStateKind kind = VmStateKind::Stopped;
  std::optional<DocRuntimeError> failure;
  bool operator==(const VmStateCopy&) const = default;
};

// What the manager needs from outside: the backend, made on the first start and kept; the status
// push after each change. Tests put fakes here.
struct VmHooks {
  std::function<std::shared_ptr<VmBackend>()> make_backend;
  std::function<void(framework::App&)> emit_status;
  // The installed image for the watchdog's restart; none leaves the VM stopped.
  std::function<std::optional<install::InstalledVm>(framework::App&)> installed_vm;
};

// The QEMU backend, the runtime status and the installer's reader.
[[nodiscard]] VmHooks real_hooks();

class VmManager {
 public:
  VmManager();  // real_hooks()
  explicit VmManager(VmHooks hooks);
  ~VmManager();
  VmManager(const VmManager&) = default;
  VmManager& operator=(const VmManager&) = default;

  // One run in the guest; any number at once. A time-out, an out-of-memory kill or an exit code
  // is no failure.
  [[nodiscard]] std::expected<run::RunOutput, DocRuntimeError> run(framework::App& app,
                                                                   const install::InstalledVm& image,
                                                                   run::RunRequest request);
  // From Running or Failed to Stopped (waits for a start or stop under way); no event when
  // already stopped.
  void stop(framework::App& app);
  [[nodiscard]] VmStateCopy state() const;
  // A running guest forgets the conversation's session; nothing is sent while stopped. Never fails.
  void remove_session(std::string_view conversation_id);
  // The bounded stop at exit (5 s), without a status event.
  void shutdown_on_exit(framework::App& app);

  [[nodiscard]] const std::shared_ptr<Inner>& inner() const { return inner_; }

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace doc_runtime::vm
