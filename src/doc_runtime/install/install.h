#pragma once
// What is installed of the two runtime components ("local", "vm"), as the rest of the runtime
// asks: the readers of <root>/<component>/current.json and the version folder's ".installed"
// marker, and the installer's two slots with their progress records.
//
// Thread-safety: the readers take no lock and change nothing on disk; InstallState guards its
// slots with one lock.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/wake_fd.h"
#include "base/guarded.h"
#include "doc_runtime/internal/error.h"
#include "doc_runtime/protocol/internal/manifest.h"
#include "framework/app.h"

namespace doc_runtime::install {

using Component = doc_runtime::protocol::manifest::Component;
// "local" / "vm".
[[nodiscard]] std::string_view component_name(Component component);

// One unpacked file as the marker lists it: output name and the content's digest (lower case).
struct MarkerFile {
  std::string name;
  std::string sha256;
  bool operator==(const MarkerFile&) const = default;
};

// The marker ".installed" of a version folder.
struct Marker {
  std::string version;
  std::vector<MarkerFile> files;
  std::optional<std::string> entry;
  std::optional<std::string> kernel_cmdline;
  std::uint32_t protocol_version = 0;  // 0 when absent
  std::uint64_t size_bytes = 0;        // 0 when absent
};

struct Current {
  std::string version;
  std::filesystem::path dir;  // <component folder>/<version>
  Marker marker;
};

struct InstalledVm {
  std::string version;
  std::filesystem::path dir;
  std::filesystem::path rootfs;  // dir/rootfs.img
  std::filesystem::path kernel;  // dir/kernel
  std::filesystem::path initrd;  // dir/initrd
  std::string kernel_cmdline;    // handed to the kernel unchanged
  std::uint32_t protocol_version = 0;
  std::uint64_t size_bytes = 0;
};

struct InstalledLocal {
  std::string version;
  std::filesystem::path dir;    // readable and executable for every local run
  std::filesystem::path entry;  // dir joined with the marker's entry: the Python interpreter
  std::uint64_t size_bytes = 0;
};

// 1 to 128 bytes of ASCII letters, digits, "+", "-", ".", "_", not starting with ".".
[[nodiscard]] bool is_valid_version_name(std::string_view version);

// The active version of a component folder: current.json names a valid version whose marker
// names the same version; anything else is none.
[[nodiscard]] std::optional<Current> read_current(const std::filesystem::path& component_dir);

[[nodiscard]] std::optional<InstalledVm> installed_vm(const framework::App& app);
[[nodiscard]] std::optional<InstalledLocal> installed_local(const framework::App& app);
// The same below a runtime root already known.
[[nodiscard]] std::optional<InstalledVm> installed_vm_under(const std::filesystem::path& root);
[[nodiscard]] std::optional<InstalledLocal> installed_local_under(const std::filesystem::path& root);

enum class InstallPhase : std::uint8_t { Manifest, Download, Verify, Extract, Selftest, Done, Error, Cancelled };
[[nodiscard]] std::string_view phase_name(InstallPhase phase);
// manifest … selftest: an install is under way.
[[nodiscard]] bool is_working_phase(InstallPhase phase);

struct InstallProgress {
  Component component = Component::Local;
  InstallPhase phase = InstallPhase::Manifest;
  std::optional<std::string> file;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::optional<DocRuntimeError> error;
  // {"component","phase","file"?,"bytesDone","bytesTotal","error"?}
  [[nodiscard]] std::string json() const;
};

// One component's slot: whether its install runs, its last published progress (kept after the
// install ended) and the cancel flag shared with the running install.
struct InstallSlot {
  bool running = false;
  std::optional<InstallProgress> last;
  std::shared_ptr<base::CancelFlag> cancel_flag = std::make_shared<base::CancelFlag>(false);
};

// The installer's part of the runtime state: one lock over the slots of "local" and "vm", held
// only to read or replace slot fields. Both idle at start-up.
class InstallState {
 public:
  // Marks the component running with a fresh false cancel flag and no stored progress, and gives
  // that flag; none when an install of it runs already.
  [[nodiscard]] std::shared_ptr<base::CancelFlag> begin(Component component);
  void finish(Component component);
  [[nodiscard]] bool running(Component component);
  void store(const InstallProgress& progress);
  void clear_last(Component component);
  // Sets the running install's cancel flag; no effect on an idle component or a later install.
  void cancel(Component component);
  // The running install's last progress (local first), else the last failed one (local first).
  [[nodiscard]] std::optional<InstallProgress> current_progress();
  [[nodiscard]] std::optional<InstallProgress> last(Component component);

 private:
  static std::size_t index(Component component) { return component == Component::Vm ? 1 : 0; }
  base::Guarded<std::array<InstallSlot, 2>> slots_;
};

// Held by a running install: clears the slot's running flag when it goes, however the flow ends.
class RunningGuard {
 public:
  RunningGuard(InstallState& state, Component component) : state_(&state), component_(component) {}
  RunningGuard(const RunningGuard&) = delete;
  RunningGuard& operator=(const RunningGuard&) = delete;
  ~RunningGuard() { release(); }
  void release() {
    if (state_) std::exchange(state_, nullptr)->finish(component_);
  }

 private:
  InstallState* state_;
  Component component_;
};

[[nodiscard]] std::optional<InstallProgress> current_progress(InstallState& state);
[[nodiscard]] std::optional<InstallProgress> current_progress(framework::App& app);
void cancel(framework::App& app, Component component);

}  // namespace doc_runtime::install
