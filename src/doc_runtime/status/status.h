#pragma once
// The runtime's picture for the front end: whether each backend (the QEMU VM, the bubblewrap
// sandbox) can run here, is installed and in which state, built on demand from the installer's
// records, the VM manager's state and the local self-test record. `emit_status` pushes it as
// "doc-runtime-status"; many requests in a short time cause few builds.
//
// Thread-safety: build from any thread (it takes the install slots' and the VM manager's locks one
// after the other, each for a moment); emit_status returns at once and never blocks on a build.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "doc_runtime/internal/error.h"
#include "doc_runtime/install/install.h"
#include "framework/app.h"

namespace doc_runtime::status {

inline constexpr std::string_view kPlatform = "linux-x64";

// The part of selftest.json ("local" object) the status shows; only for the installed version.
struct SelftestRecord {
  std::optional<std::string> soffice_path;  // "sofficePath" when "sofficeOk" is true
  std::optional<std::string> odafc_path;    // "odafcPath" when "odafcOk" is true
  bool python_ok = false;                   // false when missing or not a boolean
  std::string detail;
};
// None when the file is missing, unreadable, not JSON, or written for another version.
[[nodiscard]] std::optional<SelftestRecord> read_selftest_record(const std::filesystem::path& root,
                                                                 std::string_view installed_version);

// The VM manager's state as the status shows it.
enum class VmPhase : std::uint8_t { Stopped, Starting, Running, Stopping, Failed };
struct VmStateView {
  VmPhase phase = VmPhase::Stopped;
  std::optional<DocRuntimeError> failure;  // Failed only
};

// Everything the status is made of, gathered in the order the build reads it.
struct StatusFacts {
  std::optional<install::InstallProgress> progress;
  bool sandbox_available = false;
  std::optional<install::InstalledLocal> local;
  std::optional<SelftestRecord> selftest;
  bool vm_supported = false;  // qemu-system-x86_64 found
  std::optional<install::InstalledVm> vm;
  VmStateView vm_state;
};

struct DocRuntimeStatus {
  StatusFacts facts;
  // {"platform","local":{…},"vm":{…},"soffice","sofficePath"?,"odafc","odafcPath"?,"install"}
  [[nodiscard]] std::string json() const;
};

// Whether qemu-system-x86_64 is found on PATH.
[[nodiscard]] bool vm_backend_available();

// The VM manager's state now (taken under its lock for a moment).
[[nodiscard]] VmStateView vm_state_view(framework::App& app);

[[nodiscard]] DocRuntimeStatus build(framework::App& app);
// Asks for a "doc-runtime-status" event; returns at once. A request that arrives while a build is
// under way is served by exactly one more build after it.
void emit_status(framework::App& app);

// The coalescing behind emit_status: one lock around `running` (an emitter job exists) and
// `requested` (a new status was asked for since it last looked). `start` hands a job to a
// thread owner (the blocking pool); the job runs `work` until no request came in meanwhile.
class Coalescer {
 public:
  using Start = std::function<bool(std::move_only_function<void()>)>;
  void request(const Start& start, std::function<void()> work);

 private:
  struct Flags {
    bool running = false;
    bool requested = false;
  };
  void loop(const std::function<void()>& work);
  base::Guarded<Flags> flags_;
};

}  // namespace doc_runtime::status
