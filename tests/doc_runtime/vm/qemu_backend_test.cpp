/*
 * Runs the QEMU backend against a Python fake of QEMU, whose command-line options choose how the
 * guest behaves. The fixture lays out an installed image in a temporary folder, and start()
 * launches the fake and returns the channel to its agent. Tests then compare three views that can
 * differ: what is_running() says, which child processes the kernel still lists, and what was left
 * in logs and files. Since children are counted for the whole process, a test must end its machine
 * before it finishes.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <future>
#include <sstream>
#include <cstring>

#include "base/log_capture.h"
#include "base/temp_home.h"
#include "base/unique_fd.h"
#include "doc_runtime/install/install.h"
#include "doc_runtime/vm/qemu/internal/qemu_backend.h"
#include "framework/app.h"
#include "support/fake_backend.h"
#include "support/scoped_env.h"
#include "support/wait_until.h"

namespace doc_runtime::vm::qemu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so a missing log fails the search for its
// text.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// This process's children, running or not yet reaped: only QEMU is started here.
std::vector<std::string> children() {
  std::vector<std::string> out;
  // The kernel lists children under the thread that created them, so looking at the main thread
  // alone would miss a QEMU started from another one.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::istringstream in(slurp(task.path() / "children"));
    for (std::string pid; in >> pid;) out.push_back(pid);
  }
  return out;
}

class QemuBackendTest : public ::testing::Test {
 protected:
  QemuBackendTest() {
    paths_.data_dir = fs::canonical(tmp_.path());
    app_ = std::make_unique<framework::App>(paths_, &frontend_);
    const fs::path v = tmp_.path() / "doc-runtime" / "vm" / "1";
    fs::create_directories(v);
    for (const char* f : {"kernel", "initrd", "rootfs.img"}) std::ofstream(v / f) << "x";
    image_.kernel = v / "kernel";
    image_.initrd = v / "initrd";
    image_.rootfs = v / "rootfs.img";
    image_.kernel_cmdline = "console=hvc0";
    // The version the app expects; the mismatch test below sets a guest speaking 2 against this 1.
    image_.protocol_version = 1;
  }
  std::shared_ptr<VmBackend> backend(const std::string& options) {
    // A new name per call, so a second backend in the same test does not overwrite the first one's
    // script.
    const fs::path script = tmp_.path() / ("qemu-" + std::to_string(++scripts_));
    // exec replaces the shell, so the fake keeps the process id the backend started, and a kill
    // reaches it directly. The backend's own arguments follow the test's options. The temporary
    // stream closes at the end of the statement, which must happen before the script is run.
    std::ofstream(script) << "#!/bin/sh\nexec /usr/bin/python3 " << AMBREL_FAKE_QEMU << " " << options << " \"$@\"\n";
    fs::permissions(script, fs::perms::owner_all);
    QemuOptions o;
    o.program = script.string();
    o.connect_wait = 20s;
    o.hello_wait = 20s;
    return make_backend(o);
  }
  fs::path root() const { return paths_.data_dir / "doc-runtime"; }

  // Members go in reverse order: the app before the frontend it points to, and the folder after
  // both.
  base::TempDir tmp_;
  framework::AppPaths paths_;
  test_support::FakeBackend frontend_{{"main"}};
  std::unique_ptr<framework::App> app_;
  install::InstalledVm image_;
  int scripts_ = 0;
};

TEST_F(QemuBackendTest, BootsTalksToTheAgentAndStopsWithNothingLeft) {
  base::LogCapture log;
  test_support::ScopedEnv accel("AMBREL_DOC_VM_ACCEL", "kvm");
  auto vm = backend("--protocol 1");
  auto channel = vm->start(*app_, image_);
  ASSERT_TRUE(channel) << channel.error().message;
  EXPECT_TRUE(vm->is_running());
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "doc-vm: accel kvm"), lines.end());
  auto pong = (*channel)->call("ping", nlohmann::json::object(), 5s);
  ASSERT_TRUE(pong) << pong.error().message;
  struct stat st {};
  ASSERT_EQ(::stat((root() / "vm" / "scratch.img").c_str(), &st), 0);
  // 4 GiB, which is 4 × 1024³ bytes. The blocks below are units of 512 bytes, so fewer than 64
  // means under 32 KiB is really allocated.
  EXPECT_EQ(st.st_size, 4'294'967'296);
  EXPECT_LT(st.st_blocks, 64) << "sparse";
  vm->stop(*app_);
  EXPECT_FALSE(vm->is_running());
  EXPECT_EQ(children(), std::vector<std::string>{});
  EXPECT_NE(slurp(root() / "logs" / "vm-console.log").find("Linux version 6.1.0-fake"), std::string::npos);
  // This line on the console tells an orderly shutdown from a kill, which would also leave no
  // child.
  EXPECT_NE(slurp(root() / "logs" / "vm-console.log").find("Power down"), std::string::npos) << "shut down gracefully";
  // The channel outlives the machine; a call on it has to come back as an error.
  auto gone = (*channel)->call("ping", nlohmann::json::object(), 1s);
  EXPECT_FALSE(gone);

  // A second boot reuses the scratch image with its contents.
  std::fstream(root() / "vm" / "scratch.img", std::ios::in | std::ios::out | std::ios::binary) << "kept";
  accel.set("tcg");  // whichever the machine offers, one of the two boots shows the choice was taken
  auto again = vm->start(*app_, image_);
  ASSERT_TRUE(again) << again.error().message;
  const auto later = log.lines();
  // The capture spans both boots, so a count of exactly one also shows that the first boot did not
  // log tcg.
  EXPECT_EQ(std::count(later.begin(), later.end(), "doc-vm: accel tcg"), 1);
  // The marker was written through a stream opened for both reading and writing, which does not
  // truncate. Finding it here means the second boot neither recreated nor cleared the image.
  char head[4] = {};
  std::ifstream(root() / "vm" / "scratch.img", std::ios::binary).read(head, 4);
  EXPECT_EQ(std::string(head, 4), "kept");
  vm->shutdown_within(*app_, 5s);
  EXPECT_FALSE(vm->is_running());
  EXPECT_EQ(children(), std::vector<std::string>{});
}

// No test code stops the machine here: a start() that fails after launching QEMU has to end and
// reap it itself.
TEST_F(QemuBackendTest, AnotherProtocolOrALostSessionsShareFailsTheBootAndEndsQemu) {
  auto v2 = backend("--protocol 2");
  auto mismatch = v2->start(*app_, image_);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(),
            (DocRuntimeError{
                DocErrorCode::ProtocolMismatch,
                "Der Agent in der VM spricht Protokoll 2, die App erwartet 1. Bitte das VM-Abbild aktualisieren."}));
  EXPECT_FALSE(v2->is_running());
  EXPECT_EQ(children(), std::vector<std::string>{});

  auto lost = backend("--failed-mounts zorv-sessions");
  auto failed = lost->start(*app_, image_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (DocRuntimeError{DocErrorCode::VmStartFailed,
                                             "Der Sitzungsordner konnte in der VM nicht eingebunden werden."}));
  EXPECT_FALSE(lost->is_running());
}

// The answer of is_running() would not be enough, as the next test gets false from it while the
// process still exists.
TEST_F(QemuBackendTest, AGuestThatIgnoresShutdownIsKilled) {
  auto vm = backend("--exit-on-shutdown 0");
  auto channel = vm->start(*app_, image_);
  ASSERT_TRUE(channel) << channel.error().message;
  // The fake never exits on its own: only the hard stop at the budget's end can leave no child.
  vm->shutdown_within(*app_, 2s);
  EXPECT_FALSE(vm->is_running());
  EXPECT_EQ(children(), std::vector<std::string>{});  // killed and reaped, not only counted as stopped
}

// QEMU on its way out closes the agent's connection before it has exited: from then on the
// machine is gone, though its process is still there to be reaped.
TEST_F(QemuBackendTest, AMachineWhoseAgentConnectionEndedIsNotRunning) {
  auto vm = backend("--hang-up-on exec");
  auto channel = vm->start(*app_, image_);
  ASSERT_TRUE(channel) << channel.error().message;
  EXPECT_TRUE(vm->is_running());
  auto lost = (*channel)->call("exec", nlohmann::json::object(), 20s);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().code, DocErrorCode::VmUnresponsive);
  // Checked before is_running(), so the false below is known to come from the lost connection and
  // not from an exited process.
  EXPECT_EQ(children().size(), 1u) << "the fake stays until it is killed";
  EXPECT_FALSE(vm->is_running());
  // The process must be ended even though the machine already counts as not running; returning
  // early on that answer would leave the child behind.
  vm->shutdown_within(*app_, 5s);
  EXPECT_EQ(children(), std::vector<std::string>{});
}

TEST_F(QemuBackendTest, OnlyTheQemuChildIsAcceptedOnTheAgentSocket) {
  base::LogCapture log;
  // Set before the start, so that the socket's folder is created inside the test's own folder,
  // where the scan below finds it.
  test_support::ScopedEnv tmpdir("TMPDIR", tmp_.path().c_str());
  auto vm = backend("--delay 1");
  // start() returns only once the agent is connected, so it needs its own thread. If an assertion
  // leaves the test early, the future's destructor waits for that thread before the backend is
  // destroyed.
  auto started = std::async(std::launch::async, [&] { return vm->start(*app_, image_); });
  // Another local process finds the socket first.
  fs::path sock;
  ASSERT_TRUE(test_support::wait_until([&] {
    for (const auto& e : fs::directory_iterator(tmp_.path()))
      if (e.path().filename().string().starts_with("ambrel-doc-vm-") && fs::exists(e.path() / "agent.sock"))
        sock = e.path() / "agent.sock";
    return !sock.empty();
  }));
  EXPECT_EQ(fs::status(sock.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  // The intruder runs as the same user, so the folder's owner-only mode does not keep it out; the
  // backend has to tell the peers apart.
  base::UniqueFd intruder(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address is zeroed and the copy stops one byte short, so the path stays terminated.
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  // Connecting succeeds even for a peer that will be refused, because the kernel queues it on the
  // listening socket. The refusal shows up later, as a recv of 0.
  ASSERT_EQ(::connect(intruder.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The start must survive the refused peer and go on waiting for the real one.
  auto channel = started.get();
  ASSERT_TRUE(channel) << channel.error().message;
  char c;
  EXPECT_EQ(::recv(intruder.get(), &c, 1, 0), 0) << "the intruder's connection was closed";
  bool refused = false;
  for (const auto& l : log.lines()) refused = refused || l == "doc-vm: refused a connection that is not the VM's";
  EXPECT_TRUE(refused);
  vm->stop(*app_);
}

// A missing file is reported as NotInstalled with its full path, not as a failed start, and before
// anything is written to disk.
TEST_F(QemuBackendTest, AMissingBootFileIsNamed) {
  fs::remove(image_.initrd);
  auto vm = backend("");
  auto r = vm->start(*app_, image_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            (DocRuntimeError{DocErrorCode::NotInstalled, "Initrd des VM-Abbilds fehlt (" + image_.initrd.string() +
                                                             "). Bitte das Abbild neu installieren."}));
  EXPECT_FALSE(fs::exists(root() / "logs")) << "no folder made before the files are checked";
}

}  // namespace
}  // namespace doc_runtime::vm::qemu
