/*
 * Boots one QEMU machine at a time and returns the channel to the agent inside it. A start clears
 * away the previous machine, checks the image, makes the folders and the scratch disk, listens on
 * a private socket, spawns QEMU, then waits for its connection, the agent's hello and the answer
 * to configure. From the moment the machine is stored in machine_, a failing step goes through
 * fail(), which tears the whole machine down. Stops on other threads take the machine out of
 * machine_, so a start in progress must expect to lose it.
 */
#include "doc_runtime/vm/qemu/internal/qemu_backend.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdlib>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "base/remove_tree.h"
#include "base/signal_stack.h"
#include "doc_runtime/install/install.h"
#include "doc_runtime/paths.h"
#include "doc_runtime/protocol/internal/guest.h"
#include "doc_runtime/vm/internal/channel.h"
#include "doc_runtime/vm/qemu/internal/console.h"
#include "framework/app.h"
#include "platform/process/spawn.h"
#include "platform/vm/qemu.h"

namespace doc_runtime::vm::qemu {

namespace fs = std::filesystem;
namespace p = doc_runtime::protocol;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kScratchBytes = 4'294'967'296;
constexpr bool kDeveloperBuild = AMBREL_DEVELOPER_BUILD != 0;

// Developer builds may name the accelerator ("kvm" or "tcg") in AMBREL_DOC_VM_ACCEL.
platform::vm::Accel choose_accel() {
  if (kDeveloperBuild) {
    const char* v = std::getenv("AMBREL_DOC_VM_ACCEL");  // NOLINT(concurrency-mt-unsafe): read only
    if (v && std::string_view(v) == "kvm") return platform::vm::Accel::Kvm;
    if (v && std::string_view(v) == "tcg") return platform::vm::Accel::Tcg;
  }
  return platform::vm::probe_accel();
}

DocRuntimeError io_failed(std::string_view context, const fs::path& path, const std::string& error) {
  return DocRuntimeError{DocErrorCode::IoError, fmt::format("{} ({}): {}", context, path.string(), error)};
}

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// One running QEMU and what belongs to it.
struct Machine {
  platform::process::Child child;
  // Must be joined before the Machine is destroyed, or std::thread's destructor ends the program;
  // hard_stop_locked does it.
  std::thread console;
  std::shared_ptr<channel::RpcChannel> channel;
  fs::path private_dir;
};

class QemuBackend : public VmBackend {
 public:
  explicit QemuBackend(QemuOptions options) : options_(std::move(options)) {}
  ~QemuBackend() override { hard_stop(); }

  std::expected<std::shared_ptr<GuestChannel>, DocRuntimeError> start(framework::App& app,
                                                                      const install::InstalledVm& image) override {
    // A machine left from an earlier boot, even one that died by itself, still has a console
    // thread, a private folder and maybe scratch.img in use.
    hard_stop();
    const std::pair<std::string_view, fs::path> files[] = {
        {"Kernel", image.kernel}, {"Initrd", image.initrd}, {"Root-Dateisystem", image.rootfs}};
    for (const auto& [name, path] : files)
      if (!regular_file(path))
        return std::unexpected(DocRuntimeError{
            DocErrorCode::NotInstalled,
            fmt::format("{} des VM-Abbilds fehlt ({}). Bitte das Abbild neu installieren.", name, path.string())});
    auto root = paths::root_dir(app);
    if (!root) return std::unexpected(root.error());
    const fs::path vm_dir = *root / "vm", sessions = *root / paths::kSessions, skills = *root / paths::kSkills,
                   logs = *root / paths::kLogs;
    for (const auto& dir : {vm_dir, sessions, skills, logs}) {
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (ec)
        return std::unexpected(io_failed("Ordner konnte nicht angelegt werden", dir, base::os_error_text(ec.value())));
    }
    const fs::path scratch = vm_dir / "scratch.img";
    if (auto made = ensure_scratch(scratch); !made) return std::unexpected(made.error());

    // The agent's socket lives in a folder only this user can enter.
    std::string templ = (fs::temp_directory_path() / "ambrel-doc-vm-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr)
      return std::unexpected(io_failed("Ordner konnte nicht angelegt werden", templ, base::os_error_text(errno)));
    // mkdtemp has replaced the XXXXXX in place, so templ holds the real folder name only from
    // here.
    const fs::path private_dir = templ;
    const fs::path agent_socket = private_dir / "agent.sock";
    // The socket must be listening before QEMU is spawned, since QEMU is the side that connects.
    // Until machine_ is set, each failing step has to remove the private folder itself.
    auto listener = listen_on(agent_socket);
    if (!listener) {
      (void)base::remove_tree(private_dir);
      return std::unexpected(listener.error());
    }

    platform::vm::QemuConfig config;
    config.kernel = image.kernel;
    config.initrd = image.initrd;
    config.cmdline = image.kernel_cmdline;
    config.rootfs = image.rootfs;
    config.scratch = scratch;
    config.sessions = sessions;
    config.skills = skills;
    config.agent_socket = agent_socket;
    config.accel = choose_accel();
    base::log_line(fmt::format("doc-vm: accel {}", platform::vm::accel_name(config.accel)));

    platform::process::SpawnOptions spawn;
    spawn.program = options_.program;
    spawn.args = platform::vm::qemu_args(config);
    spawn.env = platform::process::Environment::inherit();
    spawn.stdout_mode = platform::process::Stdio::pipe();
    spawn.stderr_mode = platform::process::Stdio::inherit();
    auto child = platform::process::spawn(std::move(spawn));
    if (!child) {
      (void)base::remove_tree(private_dir);
      return std::unexpected(DocRuntimeError{DocErrorCode::VmStartFailed,
                                             fmt::format("Die VM konnte nicht starten: {}", child.error().text())});
    }
    auto machine = std::make_shared<Machine>();
    machine->private_dir = private_dir;
    machine->child = std::move(*child);
    base::UniqueFd console = machine->child.take_stdout();
    const fs::path log = logs / std::string(kConsoleLogName);
    // pump_console takes over the descriptor and closes it, hence release(). The thread runs
    // before the waits below because a pipe nobody reads fills up and would block QEMU in the
    // middle of the boot.
    machine->console = base::start_thread([fd = console.release(), log] { pump_console(fd, log); });
    const int pidfd = machine->child.pidfd();
    const pid_t pid = machine->child.pid();
    {
      // Stored before the long waits, so that a stop during the boot finds this machine and can
      // kill it.
      std::lock_guard lock(mutex_);
      machine_ = machine;
    }

    auto peer = accept_peer(listener->get(), pidfd, pid);
    if (!peer) return fail(peer.error());
    auto made = channel::RpcChannel::from_unix_stream(std::move(*peer));
    if (!made)
      return fail(DocRuntimeError{DocErrorCode::VmStartFailed,
                                  fmt::format("Die Verbindung zur VM ist fehlgeschlagen: {}", made.error().text())});
    {
      // A stop may have taken the machine during the wait. hard_stop_locked then works on it
      // without mutex_, so its channel must not be set any more.
      std::lock_guard lock(mutex_);
      if (machine_ == machine) machine->channel = *made;
    }
    auto hello = (*made)->wait_hello(options_.hello_wait);
    if (!hello) return fail(hello.error());
    if (hello->protocol_version != p::PROTOCOL_VERSION)
      return fail(DocRuntimeError{
          DocErrorCode::ProtocolMismatch,
          fmt::format(
              "Der Agent in der VM spricht Protokoll {}, die App erwartet {}. Bitte das VM-Abbild aktualisieren.",
              hello->protocol_version, p::PROTOCOL_VERSION)});
    p::guest::ConfigureParams configure;
    const auto now = base::clock().system_now().time_since_epoch();
    // The field is unsigned: a clock set before 1970 gives a negative count, which would wrap to a
    // huge time, so it is sent as 0.
    configure.time_unix_ms =
        now.count() < 0
            ? 0
            : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    // The tags come back in failed_mounts, where "zorv-sessions" is compared as text, so a rename
    // has to change both places.
    configure.mounts = {
        {"zorv-sessions", p::guest::MountKind::Virtiofs, std::nullopt, std::nullopt, "/mnt/.host/sessions", false},
        {"zorv-skills", p::guest::MountKind::Virtiofs, std::nullopt, std::nullopt, "/mnt/.host/skills", true}};
    configure.scratch = {"/dev/vdb", "/var/zorv/scratch"};
    auto answer = (*made)->call("configure", configure.to_json(), options_.configure_wait);
    if (!answer) return fail(answer.error());
    auto result = p::decode<p::guest::ConfigureResult>(*answer);
    if (!result) return fail(rpc_error_to_doc(result.error()));
    std::vector<std::string> others;
    // Without the sessions folder the boot fails. Another failed mount is only logged: with just
    // "zorv-skills" failed, start still returns the channel.
    for (const auto& tag : result->failed_mounts) {
      if (tag == "zorv-sessions")
        return fail(DocRuntimeError{DocErrorCode::VmStartFailed,
                                    "Der Sitzungsordner konnte in der VM nicht eingebunden werden."});
      others.push_back(fmt::format("\"{}\"", tag));
    }
    if (!others.empty()) base::log_line(fmt::format("doc-vm: mounts failed in guest: [{}]", fmt::join(others, ", ")));
    return std::shared_ptr<GuestChannel>(*made);
  }

  void stop(framework::App&) override { graceful_stop(15s); }
  void shutdown_within(framework::App&, std::chrono::milliseconds budget) override { graceful_stop(budget); }

  bool is_running() override {
    std::lock_guard lock(mutex_);
    if (!machine_ || machine_->child.reaped()) return false;
    // QEMU closes the agent's connection on its way out, before it can be seen to exit; and a
    // machine whose agent connection ended can run nothing again, since only one is accepted.
    if (machine_->channel && machine_->channel->closed()) return false;
    auto exited = machine_->child.poll_exit();
    // An error from the poll counts as not running; only a successful poll without an exit status
    // means QEMU is alive.
    return exited && !exited->has_value();
  }

 private:
  std::expected<void, DocRuntimeError> ensure_scratch(const fs::path& scratch) {
    std::error_code ec;
    if (fs::is_regular_file(scratch, ec)) return {};
    base::UniqueFd fd(::open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    // ftruncate sets the length without writing data, so on a file system with sparse files the 4
    // GiB take up space only as the guest writes.
    if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(kScratchBytes)) != 0)
      return std::unexpected(
          io_failed("Scratch-Abbild konnte nicht angelegt werden", scratch, base::os_error_text(errno)));
    return {};
  }

  std::expected<base::UniqueFd, DocRuntimeError> listen_on(const fs::path& path) {
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string s = path.string();
    if (!fd || s.size() >= sizeof addr.sun_path)
      return std::unexpected(io_failed("Ordner konnte nicht angelegt werden", path, base::os_error_text(errno)));
    // The check above leaves room for the ending zero byte: with Linux's 108-byte sun_path the
    // longest path that passes has 107 characters.
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 4) != 0)
      return std::unexpected(io_failed("Ordner konnte nicht angelegt werden", path, base::os_error_text(errno)));
    return fd;
  }

  // The first connection whose peer is the QEMU child; others are closed. Ends early when QEMU
  // exits.
  std::expected<base::UniqueFd, DocRuntimeError> accept_peer(int listener, int pidfd, pid_t pid) {
    // One deadline covers the whole loop. With 60 s to wait, a connection refused after 10 s
    // leaves 50 s for the right one.
    const auto deadline = std::chrono::steady_clock::now() + options_.connect_wait;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      // A pidfd turns readable when its process exits, so one poll watches for both a connection
      // and the end of QEMU.
      pollfd fds[2] = {{listener, POLLIN, 0}, {pidfd, POLLIN, 0}};
      int n = ::poll(fds, 2, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Looked at before the listener: a connection from a QEMU that has since exited is of no
      // use.
      if (fds[1].revents & POLLIN)
        return std::unexpected(
            DocRuntimeError{DocErrorCode::VmStartFailed, "Die VM konnte nicht starten: QEMU hat sich beendet."});
      base::UniqueFd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid == pid) return conn;
      base::log_line("doc-vm: refused a connection that is not the VM's");
    }
    return std::unexpected(
        DocRuntimeError{DocErrorCode::VmUnresponsive, "Der Agent in der VM hat sich nicht verbunden."});
  }

  // For the steps after machine_ is set: kills QEMU and removes its folder before the error goes
  // out. It takes stop_mutex_ and mutex_, so the caller may hold neither.
  std::unexpected<DocRuntimeError> fail(DocRuntimeError error) {
    hard_stop();
    return std::unexpected(std::move(error));
  }

  // Asks the agent to shut down, waits for QEMU to exit, then kills whatever is left. With 15 s,
  // hard_share is 3 s and the request gets at most 2 s, so the wait for the exit ends 12 s after
  // the start. With 1 s, the figures are 200 ms, 250 ms and 800 ms.
  void graceful_stop(std::chrono::milliseconds budget) {
    std::lock_guard stopping(stop_mutex_);
    const auto deadline = std::chrono::steady_clock::now() + budget;
    const auto hard_share = std::min<std::chrono::milliseconds>(budget / 5, 3s);
    std::shared_ptr<Machine> machine;
    {
      std::lock_guard lock(mutex_);
      machine = machine_;
    }
    if (!machine) return;
    if (machine->channel && !machine->channel->closed()) {
      auto asked = machine->channel->call("shutdown", nlohmann::json::object(),
                                          std::min<std::chrono::milliseconds>(budget / 4, 2s));
      // Without an answer there is no exit to wait for, so the rest of the budget is not spent.
      if (asked) {
        const auto until = deadline - hard_share;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left > 0ms) {
          pollfd fd{machine->child.pidfd(), POLLIN, 0};
          while (::poll(&fd, 1, static_cast<int>(left.count())) < 0 && errno == EINTR) {}
        }
      }
    }
    // stop_mutex_ is already held here and is not recursive, so calling hard_stop() would
    // deadlock.
    hard_stop_locked();
  }

  void hard_stop() {
    std::lock_guard stopping(stop_mutex_);
    hard_stop_locked();
  }

  // SIGKILL and reaping: a QEMU left running would keep scratch.img locked for the next boot.
  void hard_stop_locked() {
    std::shared_ptr<Machine> machine;
    {
      std::lock_guard lock(mutex_);
      // Moving the machine out means it is torn down once: a later stop finds null and returns,
      // and is_running is false until the next start.
      machine = std::move(machine_);
    }
    if (!machine) return;
    if (machine->channel) machine->channel->close();
    machine->child.kill_and_reap();
    // Joined only after the kill, because pump_console normally reads until QEMU's end of the pipe
    // closes.
    if (machine->console.joinable()) machine->console.join();
    machine->channel.reset();
    (void)base::remove_tree(machine->private_dir);
  }

  QemuOptions options_;
  std::mutex stop_mutex_;  // one stop at a time; taken before mutex_
  std::mutex mutex_;       // guards machine_
  std::shared_ptr<Machine> machine_;
};

}  // namespace

std::shared_ptr<VmBackend> make_backend(QemuOptions options) {
  return std::make_shared<QemuBackend>(std::move(options));
}

}  // namespace doc_runtime::vm::qemu
