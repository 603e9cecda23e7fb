#include "update_and_reporting/telemetry_exit.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "base/io_error.h"
#include "base/panic_barrier.h"
#include "framework/app_data_files.h"
#include "platform/process/spawn.h"

namespace telemetry_exit {
namespace {

constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr auto kExitDeadline = std::chrono::seconds(5);

// The pipe between the handler and the watchers. Made once and never closed: a signal can
// come at any moment up to the last instruction, and its write must never reach a descriptor
// number that was closed and handed out again.
std::atomic<int> g_signal_write{-1};
int g_signal_read = -1;
std::optional<std::string> g_routing_error;
std::once_flag g_routed;
// Set while an update hand-over is under way: nothing writes the clean-exit marker then.
std::atomic<bool> g_handed_over{false};

extern "C" void on_termination_signal(int sig) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(sig);
  // Non-blocking: with the pipe full, a signal is already waiting to be read.
  (void)!::write(g_signal_write.load(std::memory_order_relaxed), &byte, 1);
  errno = saved;
}

void route_once() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_routing_error = base::os_error_text(errno);
    return;
  }
  g_signal_read = fds[0];
  g_signal_write.store(fds[1]);
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : kTerminationSignals) {
    if (::sigaction(sig, &action, nullptr) != 0) {
      g_routing_error = base::os_error_text(errno);
      return;
    }
  }
  // A mask inherited from whoever started us would hold the signals back in this thread only;
  // the handler takes them wherever they land.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kTerminationSignals) sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

enum class Woken { Signal, Stop, Timeout };

// Waits for a signal byte or the watcher's stop, up to `timeout` (negative: forever).
Woken wait_for(int stop_fd, int timeout_ms) {
  pollfd fds[2] = {{g_signal_read, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    int r = ::poll(fds, 2, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return Woken::Timeout;
    if (fds[1].revents != 0) return Woken::Stop;
    unsigned char byte;
    // Another watcher (tests make several applications) may have taken the byte first.
    if (::read(g_signal_read, &byte, 1) == 1) return Woken::Signal;
  }
}

// The watcher thread with its stop descriptor; destroying it stops and joins the thread.
class Watcher {
 public:
  static std::unique_ptr<Watcher> start(framework::App& app) {
    platform::process::Fd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop) throw std::system_error(errno, std::generic_category(), "eventfd");
    auto watcher = std::unique_ptr<Watcher>(new Watcher(std::move(stop)));
    watcher->thread_ = std::thread(
        [&app, w = watcher.get()] { base::guard_os_callback("termination-signal-watcher", [&] { w->run(app); }); });
    return watcher;
  }
  ~Watcher() {
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

 private:
  explicit Watcher(platform::process::Fd stop) : stop_(std::move(stop)) {}

  void run(framework::App& app) {
    if (wait_for(stop_.get(), -1) != Woken::Signal) return;
    record_clean_exit(app);
    app.request_exit(0);
    const auto deadline = std::chrono::steady_clock::now() + kExitDeadline;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      // A second signal changes nothing: the exit is under way.
      switch (wait_for(stop_.get(), static_cast<int>(left.count()) + 1)) {
        case Woken::Stop: return;
        case Woken::Signal: continue;
        case Woken::Timeout: break;
      }
    }
    // The exit path did not finish in time.
    std::_Exit(0);
  }

  platform::process::Fd stop_;
  std::thread thread_;
};

}  // namespace

void route_termination_signals() { std::call_once(g_routed, route_once); }

std::filesystem::path clean_exit_marker(const framework::App& app) {
  if (app.paths().data_dir.empty()) return {};
  return app.paths().data_dir / framework::app_data::kCleanExitMarker;
}

void record_clean_exit(framework::App& app) {
  if (g_handed_over.load()) return;
  auto marker = clean_exit_marker(app);
  if (marker.empty()) return;
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return;
  std::error_code ec;
  std::filesystem::create_directories(marker.parent_path(), ec);
  std::ofstream out(marker, std::ios::binary | std::ios::trunc);
  out << std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

void begin_update_handover(framework::App& app) {
  record_clean_exit(app);
  g_handed_over.store(true);
}

void cancel_update_handover(framework::App& app) {
  g_handed_over.store(false);
  auto marker = clean_exit_marker(app);
  std::error_code ec;
  if (!marker.empty()) std::filesystem::remove(marker, ec);
}

void install(framework::App& app) {
  route_termination_signals();
  if (g_routing_error) {
    std::fprintf(stderr, "failed to watch termination signals: %s\n", g_routing_error->c_str());
    return;
  }
  std::shared_ptr<Watcher> watcher;
  try {
    watcher = Watcher::start(app);
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "failed to watch termination signals: %s\n", e.what());
    return;
  }
  // The application owns the watcher through this listener: it goes, and the watcher is
  // stopped and joined, when the application is destroyed, after its exit path has run.
  app.on_run_event([watcher](framework::RunEvent&) {});
}

}  // namespace telemetry_exit
