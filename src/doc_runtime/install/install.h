#pragma once
// What is installed of the two runtime components ("local", "vm"), as the rest of the runtime
// asks: the readers of <root>/<component>/current.json and the version folder's ".installed"
// marker, and the installer's two slots with their progress. No install runs in this build: the
// slots stay idle, so there is never a progress to report.
//
// Thread-safety: the readers take no lock and change nothing on disk; InstallState guards its
// slots with one lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "doc_runtime/error.h"
#include "doc_runtime/protocol/manifest.h"
#include "framework/app.h"

namespace doc_runtime::install {

using Component = zorv_doc_protocol::manifest::Component;
// "local" / "vm".
[[nodiscard]] std::string_view component_name(Component component);

// The marker ".installed" of a version folder, as far as the readers use it.
struct Marker {
  std::string version;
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

struct InstallSlot {
  bool running = false;
  std::optional<InstallProgress> last;
  bool cancel = false;
};

// Slot 0 "local", slot 1 "vm"; both idle at start-up.
class InstallState {
 public:
  struct Slots {
    InstallSlot local;
    InstallSlot vm;
  };
  template <class F>
  decltype(auto) with_slots(F&& fn) {
    return slots_.with_lock(std::forward<F>(fn));
  }

 private:
  base::Guarded<Slots> slots_;
};

// The running install's last progress (local first), else the last failed one (local first).
[[nodiscard]] std::optional<InstallProgress> current_progress(InstallState& state);
[[nodiscard]] std::optional<InstallProgress> current_progress(framework::App& app);

}  // namespace doc_runtime::install
