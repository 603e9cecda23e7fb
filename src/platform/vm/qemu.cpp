#include "platform/vm/qemu.h"

#include <fcntl.h>
#include <linux/kvm.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <system_error>

#include "base/unique_fd.h"

namespace platform::vm {

std::string_view accel_name(Accel accel) { return accel == Accel::Kvm ? "kvm" : "tcg"; }

Accel probe_accel(const std::filesystem::path& dev_kvm, const std::filesystem::path& pvm_marker) {
  std::error_code ec;
  if (std::filesystem::exists(pvm_marker, ec)) return Accel::Tcg;
  base::UniqueFd kvm(::open(dev_kvm.c_str(), O_RDWR | O_CLOEXEC));
  if (!kvm) return Accel::Tcg;
  const int vm = ::ioctl(kvm.get(), KVM_CREATE_VM, 0);
  if (vm < 0) return Accel::Tcg;
  ::close(vm);
  return Accel::Kvm;
}

std::string option_path(const std::filesystem::path& path) {
  std::string out;
  for (char c : path.string()) {
    out.push_back(c);
    if (c == ',') out.push_back(',');
  }
  return out;
}

std::vector<std::string> qemu_args(const QemuConfig& c) {
  std::vector<std::string> a = {
      "-nodefaults", "-no-user-config",
      "-display",    "none",
      "-machine",    "q35",
      "-accel",      c.accel == Accel::Kvm ? "kvm" : "tcg,thread=multi",
      "-smp",        "2",
      "-m",          "2048",
      "-kernel",     c.kernel.string(),
      "-initrd",     c.initrd.string(),
      "-append",     c.cmdline,
      "-drive",      "file=" + option_path(c.rootfs) + ",format=raw,if=none,id=rootfs,readonly=on",
      "-device",     "virtio-blk-pci,drive=rootfs",
      "-drive",      "file=" + option_path(c.scratch) + ",format=raw,if=none,id=scratch",
      "-device",     "virtio-blk-pci,drive=scratch",
      "-fsdev",      "local,id=sessions,path=" + option_path(c.sessions) + ",security_model=none",
      "-device",     "virtio-9p-pci,fsdev=sessions,mount_tag=zorv-sessions",
      "-fsdev",      "local,id=skills,path=" + option_path(c.skills) + ",security_model=none,readonly=on",
      "-device",     "virtio-9p-pci,fsdev=skills,mount_tag=zorv-skills",
      "-device",     "virtio-serial-pci",
      "-chardev",    "socket,id=agent,path=" + option_path(c.agent_socket),
      "-device",     "virtserialport,chardev=agent,name=" + std::string(kAgentPortName),
      "-chardev",    "stdio,id=console,signal=off",
      "-device",     "virtconsole,chardev=console",
      "-object",     "rng-random,id=rng,filename=/dev/urandom",
      "-device",     "virtio-rng-pci,rng=rng",
      "-device",     "virtio-balloon-pci",
      "-nic",        "none",
  };
  return a;
}

}  // namespace platform::vm
