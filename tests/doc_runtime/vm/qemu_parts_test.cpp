/*
 * Checks the console log writer and the QEMU command line without starting a machine. Console
 * bytes go through a real pipe into pump_console, and the log files left in a temporary folder are
 * then compared whole. The argument list built for one fixed config is searched for neighbouring
 * flag and value pairs, and the accelerator probe runs on paths that lack a working device or
 * carry a marker.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/io_error.h"
#include "base/temp_home.h"
#include "doc_runtime/vm/qemu/internal/console.h"
#include "platform/vm/qemu.h"

namespace doc_runtime::vm::qemu {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened reads as an empty string, the same as an empty file.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Nothing reads the pipe until all bytes are in it, so the text must fit the pipe's buffer or the
// write would block for good. The write end is closed first so that pump_console meets the end of
// the input and returns.
void pump(const fs::path& log, const std::string& bytes) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(base::write_all(fds[1], bytes), 0);
  ::close(fds[1]);
  pump_console(fds[0], log);
}

TEST(DocVmConsole, RotatesBeforeAChunkThatWouldPassOneMiB) {
  base::TempDir tmp;
  const fs::path log = tmp.path() / "vm-console.log";
  // 1,048,000 bytes plus the 1,000 pumped below make 1,049,000, which is 424 past 1,048,576. The
  // temporary stream closes at the end of the statement, so the file is complete before the pump
  // opens it.
  std::ofstream(log, std::ios::binary) << std::string(1'048'000, 'a');
  std::ofstream(tmp.path() / "vm-console.log.1", std::ios::binary) << "older";
  std::ofstream(tmp.path() / "vm-console.log.2", std::ios::binary) << "oldest";
  pump(log, std::string(1000, 'b'));
  EXPECT_EQ(slurp(log), std::string(1000, 'b'));
  EXPECT_EQ(slurp(tmp.path() / "vm-console.log.1"), std::string(1'048'000, 'a'));
  // Each older file moves up one number, and the text "oldest" drops out.
  EXPECT_EQ(slurp(tmp.path() / "vm-console.log.2"), "older");
  // Below the limit the log is only appended to.
  pump(log, "[    0.000000] Linux version 6.1\n");
  EXPECT_EQ(slurp(log), std::string(1000, 'b') + "[    0.000000] Linux version 6.1\n");
}

TEST(DocVmQemu, CommandLineHasTheDevicesInOrder) {
  platform::vm::QemuConfig c;
  c.kernel = "/v/kernel";
  c.initrd = "/v/initrd";
  c.cmdline = "console=hvc0 quiet";
  c.rootfs = "/v/rootfs.img";
  // The comma is deliberate: QEMU splits option values at commas, so the drive argument checked
  // below must carry it doubled.
  c.scratch = "/r/vm/scratch,1.img";
  c.sessions = "/r/sessions";
  c.skills = "/r/skills";
  c.agent_socket = "/run/x/agent.sock";
  c.accel = platform::vm::Accel::Tcg;
  const auto a = platform::vm::qemu_args(c);
  // Looks for the value right behind its flag, at any position, because flags such as -device and
  // -drive occur several times.
  auto after = [&](std::string_view flag, std::string_view value) {
    for (std::size_t i = 0; i + 1 < a.size(); ++i)
      if (a[i] == flag && a[i + 1] == value) return true;
    return false;
  };
  EXPECT_EQ(a.front(), "-nodefaults");
  EXPECT_EQ(a[1], "-no-user-config");
  EXPECT_TRUE(after("-display", "none"));
  EXPECT_TRUE(after("-machine", "q35"));
  EXPECT_TRUE(after("-smp", "2"));
  EXPECT_TRUE(after("-kernel", "/v/kernel"));
  EXPECT_TRUE(after("-initrd", "/v/initrd"));
  // The installed image is shared by every boot: the guest must not be able to change it.
  EXPECT_TRUE(after("-drive", "file=/v/rootfs.img,format=raw,if=none,id=rootfs,readonly=on"));
  EXPECT_TRUE(after("-device", "virtconsole,chardev=console"));
  EXPECT_TRUE(after("-device", "virtio-rng-pci,rng=rng"));
  EXPECT_TRUE(after("-device", "virtio-balloon-pci"));
  EXPECT_TRUE(after("-accel", "tcg,thread=multi"));
  EXPECT_TRUE(after("-append", "console=hvc0 quiet"));
  EXPECT_TRUE(after("-m", "2048"));
  EXPECT_TRUE(after("-nic", "none"));
  EXPECT_TRUE(after("-drive", "file=/r/vm/scratch,,1.img,format=raw,if=none,id=scratch"));
  EXPECT_TRUE(after("-device", "virtserialport,chardev=agent,name=zorv.agent"));
  EXPECT_TRUE(after("-fsdev", "local,id=sessions,path=/r/sessions,security_model=none"));
  EXPECT_TRUE(after("-fsdev", "local,id=skills,path=/r/skills,security_model=none,readonly=on"));
  // rootfs is the first block device (vda), scratch the second (vdb).
  const auto root = std::find(a.begin(), a.end(), "virtio-blk-pci,drive=rootfs");
  const auto scratch = std::find(a.begin(), a.end(), "virtio-blk-pci,drive=scratch");
  // Without these two checks a missing scratch device would pass the order test, since end() lies
  // behind root.
  ASSERT_NE(root, a.end());
  ASSERT_NE(scratch, a.end());
  EXPECT_LT(root, scratch);
  c.accel = platform::vm::Accel::Kvm;
  EXPECT_TRUE([&] {
    // The list is kept in a local so that both iterators come from the same vector.
    const auto k = platform::vm::qemu_args(c);
    return std::find(k.begin(), k.end(), "kvm") != k.end();
  }());
}

TEST(DocVmQemu, AcceleratorProbe) {
  base::TempDir tmp;
  // No device: tcg. A PVM marker forbids kvm even where /dev/kvm works.
  EXPECT_EQ(platform::vm::probe_accel(tmp.path() / "no-kvm", tmp.path() / "none"), platform::vm::Accel::Tcg);
  fs::create_directories(tmp.path() / "kvm_pvm");
  EXPECT_EQ(platform::vm::probe_accel("/dev/kvm", tmp.path() / "kvm_pvm"), platform::vm::Accel::Tcg);
  // A regular file opens read-write but is no kvm device.
  std::ofstream(tmp.path() / "fake-kvm") << "";
  EXPECT_EQ(platform::vm::probe_accel(tmp.path() / "fake-kvm", tmp.path() / "none"), platform::vm::Accel::Tcg);
}

}  // namespace
}  // namespace doc_runtime::vm::qemu
