#include "update_and_reporting/crash_reporter.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/signal_stack.h"
#include "base/unique_fd.h"
#include "platform/process/spawn.h"
#include "update_and_reporting/internal/crash_note.h"
#include "update_and_reporting/telemetry_exit.h"

namespace update_and_reporting::crash_reporter {
namespace {

using internal::CrashNote;
using internal::kMagic;
using internal::kMaxMessage;

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kWaitMs = 10'000;

// Read by the handlers: set before they are installed, cleared after they are removed.
std::atomic<int> g_socket{-1};
std::atomic<bool> g_crashing{false};
struct sigaction g_previous[std::size(kSignals)];

// The child and the parent's end of the socket, replaced only by start and stop.
struct Running {
  platform::process::Child child;
  base::UniqueFd socket;
};
std::unique_ptr<Running> g_running;
std::mutex g_running_mutex;  // guards g_running, the sends on its socket and g_child_program
std::string g_child_program = "/proc/self/exe";

std::int64_t monotonic_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// Async-signal-safe only: the panic marker's write, send, poll, recv, sigaction, tgkill.
void on_fatal_signal(int signo, siginfo_t* info, void*) {
  const int saved_errno = errno;
  const int fd = g_socket.load();
  if (fd >= 0 && !g_crashing.exchange(true)) {
    // First, so the exit telemetry counts the crash even when the child never answers.
    update_and_reporting::telemetry_exit::record_fatal_signal();
    CrashNote note{kMagic,
                   static_cast<std::int32_t>(::getpid()),
                   static_cast<std::int32_t>(::syscall(SYS_gettid)),
                   signo,
                   info ? info->si_code : 0,
                   info ? reinterpret_cast<std::uint64_t>(info->si_addr) : 0};
    if (::send(fd, &note, sizeof note, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof note)) {
      const std::int64_t deadline = monotonic_ms() + kWaitMs;
      for (;;) {
        const std::int64_t left = deadline - monotonic_ms();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r > 0) {
          char reply[8];
          (void)::recv(fd, reply, sizeof reply, MSG_DONTWAIT);
        }
        break;
      }
    }
  } else if (fd >= 0) {
    // Another thread reports; this one waits for it and then ends the process the same way.
    const std::int64_t deadline = monotonic_ms() + kWaitMs;
    while (monotonic_ms() < deadline) ::poll(nullptr, 0, 100);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(signo, &dfl, nullptr);
  // A fault repeats when the handler returns; a sent signal is sent again. Either way the
  // default action ends the process with this signal.
  ::syscall(SYS_tgkill, ::getpid(), ::syscall(SYS_gettid), signo);
  errno = saved_errno;
}

void install_handlers() {
  // The handlers run on their own stack, so a stack overflow is reported: this thread's here,
  // every other thread's from its start (base::start_thread).
  base::ensure_signal_stack();
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction sa {};
    sa.sa_sigaction = &on_fatal_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    ::sigaction(kSignals[i], &sa, &g_previous[i]);
  }
}

void remove_handlers() {
  for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
}

}  // namespace

void set_child_program(std::string path) {
  std::lock_guard lock(g_running_mutex);
  g_child_program = std::move(path);
}

bool start() {
  std::lock_guard lock(g_running_mutex);
  if (g_running) return true;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
  base::UniqueFd ours(pair[0]), theirs(pair[1]);
  platform::process::SpawnOptions options;
  options.program = g_child_program;
  options.args = {"--headless", std::string(kChildArgument)};
  options.argv0 = "ambrel-desktop-crash-reporter";
  // The scrubber's home rule reads HOME: without it a home outside the usual places would stay
  // in the report's file names. Nothing else of the environment is needed there.
  if (const char* home = std::getenv("HOME")) options.env.set("HOME", home);
  options.stdin_mode = platform::process::Stdio::from_fd(theirs.get());
  options.stderr_mode = platform::process::Stdio::inherit();
  // It reports this process's death, so it must not die with it.
  options.life = platform::process::ChildLife::Independent;
  auto child = platform::process::spawn(std::move(options));
  if (!child) return false;
  // The child may trace this process even where only ancestors may trace their descendants.
  (void)::prctl(PR_SET_PTRACER, static_cast<unsigned long>(child->pid()), 0, 0, 0);
  g_running = std::make_unique<Running>(Running{std::move(*child), std::move(ours)});
  g_socket.store(g_running->socket.get());
  install_handlers();
  return true;
}

bool running() {
  std::lock_guard lock(g_running_mutex);
  return g_running != nullptr;
}

void send_scope(std::string scope_json) {
  std::lock_guard lock(g_running_mutex);
  if (!g_running || scope_json.size() > kMaxMessage) return;
  (void)::send(g_running->socket.get(), scope_json.data(), scope_json.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void stop() {
  std::unique_ptr<Running> old;
  {
    std::lock_guard lock(g_running_mutex);
    if (!g_running) return;
    remove_handlers();
    g_socket.store(-1);
    old = std::move(g_running);
  }
  // The child ends when its socket closes; a child that does not is ended with its session.
  old->socket.reset();
  if (auto exited = old->child.wait_exit(std::chrono::seconds(2)); !exited || !*exited) old->child.kill_and_reap();
  (void)old->child.reap();
}

}  // namespace update_and_reporting::crash_reporter
