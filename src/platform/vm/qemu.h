#pragma once
// The QEMU process of the document VM, as far as the platform decides it: which accelerator this
// machine offers and the command line of one boot (devices, shares, the agent's serial port, the
// console on standard output). The backend in doc_runtime/vm/qemu/ starts and watches it.
//
// Thread-safety: pure functions, except probe_accel, which opens /dev/kvm.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform::vm {

inline constexpr std::string_view kQemuProgram = "qemu-system-x86_64";
inline constexpr std::string_view kAgentPortName = "zorv.agent";

enum class Accel { Kvm, Tcg };
// "kvm" / "tcg".
[[nodiscard]] std::string_view accel_name(Accel accel);

// kvm when `dev_kvm` opens read-write, KVM_CREATE_VM works there and `pvm_marker` does not exist
// (a PVM kvm hangs stock guest kernels); else tcg.
[[nodiscard]] Accel probe_accel(const std::filesystem::path& dev_kvm = "/dev/kvm",
                                const std::filesystem::path& pvm_marker = "/sys/module/kvm_pvm");

struct QemuConfig {
  std::filesystem::path kernel;
  std::filesystem::path initrd;
  std::string cmdline;                 // as recorded with the image, unchanged
  std::filesystem::path rootfs;        // read-only, vda
  std::filesystem::path scratch;       // raw, read-write, vdb
  std::filesystem::path sessions;      // 9p tag "zorv-sessions", read-write
  std::filesystem::path skills;        // 9p tag "zorv-skills", read-only
  std::filesystem::path agent_socket;  // the host listens; QEMU connects
  Accel accel = Accel::Tcg;
};

// The arguments after the program name.
[[nodiscard]] std::vector<std::string> qemu_args(const QemuConfig& config);

// A path inside a QEMU option value: its commas doubled.
[[nodiscard]] std::string option_path(const std::filesystem::path& path);

}  // namespace platform::vm
