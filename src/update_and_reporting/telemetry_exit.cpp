#include "update_and_reporting/telemetry_exit.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <pthread.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <forward_list>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/guarded.h"
#include "base/io_error.h"
#include "base/signal_stack.h"
#include "base/trim.h"
#include "base/panic_barrier.h"
#include "framework/app_data_files.h"
#include "framework/timers.h"
#include "platform/process/spawn.h"

namespace update_and_reporting::telemetry_exit {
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
// Set while an update hand-over is under way: nothing writes a marker then.
std::atomic<bool> g_handed_over{false};
// Held by the heartbeat while it writes and by the hand-over operations, so none follows a hand-over.
std::mutex g_marker_writes;

struct MarkerPaths {
  std::filesystem::path dir, clean_exit, panic, alive;
};
struct PreviousRun {
  std::optional<std::uint64_t> clean_exit, panic, alive;
};
// Set by install: the markers of the application installed last.
base::Guarded<std::optional<MarkerPaths>> g_paths;
// The previous run's markers until the first take_exit_report.
base::Guarded<std::optional<PreviousRun>> g_previous;

// The panic marker and a temporary sibling of this process, as the fatal-signal handler needs
// them: formatted by install. Each one made stays until the process ends (never destroyed, not
// even at exit), as a handler may be reading one when the next install replaces it.
struct SignalMarker {
  std::string path, temp;
};
std::atomic<const SignalMarker*> g_signal_marker{nullptr};

const SignalMarker* keep_signal_marker(SignalMarker marker) {
  static auto* all = new base::Guarded<std::forward_list<SignalMarker>>();  // guards every marker made
  return all->with_lock([&](std::forward_list<SignalMarker>& list) {
    list.push_front(std::move(marker));
    return &list.front();
  });
}

std::optional<MarkerPaths> marker_paths(const framework::App& app) {
  if (app.paths().data_dir.empty()) return std::nullopt;
  const auto& d = app.paths().data_dir;
  namespace names = framework::app_data;
  return MarkerPaths{d, d / names::kCleanExitMarker, d / names::kPanicMarker, d / names::kAliveMarker};
}

std::optional<MarkerPaths> installed_paths() {
  return g_paths.with_lock([](const std::optional<MarkerPaths>& p) { return p; });
}

std::optional<std::uint64_t> now_ms() {
  auto since = base::clock().system_now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void write_marker(const std::filesystem::path& path, std::uint64_t value) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  (void)base::write_file_atomically(path, std::to_string(value));
}

void write_now(const std::filesystem::path& path) {
  if (auto now = now_ms()) write_marker(path, *now);
}

std::optional<std::uint64_t> take_marker(const std::filesystem::path& path, bool remove) {
  auto value = read_marker(path);
  std::error_code ec;
  if (remove) std::filesystem::remove(path, ec);
  return value;
}

// The heartbeat: the alive marker now, before start-up goes on, so that even a run that ends at
// once leaves it; then every 30 s, written on the blocking pool.
framework::Timer start_heartbeat(std::filesystem::path alive) {
  auto beat = [alive = std::move(alive)] {
    std::lock_guard lock(g_marker_writes);
    if (!g_handed_over.load()) write_now(alive);
  };
  beat();
  return framework::timers().every(std::chrono::seconds(30), std::chrono::seconds(30), "telemetry-alive",
                                   std::move(beat), framework::TimerRuns::OnBlockingPool);
}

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
    watcher->thread_ = base::start_thread(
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

std::optional<std::uint64_t> read_marker(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto digits = base::trim_ascii_space(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> boot_time_ms() {
  std::ifstream in("/proc/stat");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key) {
    if (key == "btime") {
      if (in >> value && value > 0) return value * 1000;
      return std::nullopt;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

void record_clean_exit(framework::App& app) {
  if (g_handed_over.load()) return;
  auto paths = installed_paths();
  if (!paths) paths = marker_paths(app);
  if (paths) write_now(paths->clean_exit);
}

std::optional<std::string> take_exit_report(bool include_legacy) {
  auto paths = installed_paths();
  if (!paths) return std::nullopt;
  PreviousRun previous = g_previous.with_lock([](std::optional<PreviousRun>& p) {
    if (g_handed_over.load()) return PreviousRun{};
    return std::exchange(p, std::nullopt).value_or(PreviousRun{});
  });
  std::optional<std::uint64_t> legacy;
  if (include_legacy && !g_handed_over.load())
    legacy = take_marker(paths->dir / framework::app_data::kLegacyCleanExitMarker, true);
  auto number = [](std::optional<std::uint64_t> v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json j;
  j["instanceKey"] = "default";
  j["cleanExitAtMs"] = number(previous.clean_exit);
  j["panicAtMs"] = number(previous.panic);
  j["processAliveAtMs"] = number(previous.alive);
  j["bootTimeMs"] = number(boot_time_ms());
  j["legacyCleanExitAtMs"] = number(legacy);
  j["updateHandover"] = g_handed_over.load();
  return j.dump();
}

void begin_update_handover(framework::App&) {
  std::lock_guard lock(g_marker_writes);
  auto previous = g_previous.with_lock([](const std::optional<PreviousRun>& p) {
    g_handed_over.store(true);
    return p;
  });
  auto paths = installed_paths();
  if (!paths) return;
  if (!previous) {
    write_now(paths->clean_exit);
    return;
  }
  // Not reported yet: the next process reports them instead.
  auto put_back = [](const std::filesystem::path& path, std::optional<std::uint64_t> v) {
    std::error_code ec;
    if (v)
      write_marker(path, *v);
    else
      std::filesystem::remove(path, ec);
  };
  put_back(paths->clean_exit, previous->clean_exit);
  put_back(paths->panic, previous->panic);
  put_back(paths->alive, previous->alive);
}

void cancel_update_handover(framework::App&) {
  std::lock_guard lock(g_marker_writes);
  g_handed_over.store(false);
  if (auto paths = installed_paths()) {
    std::error_code ec;
    std::filesystem::remove(paths->clean_exit, ec);
  }
}

namespace {

base::PanicHook g_replaced_panic_hook = nullptr;  // set once, before the marker hook can run

// Every panic first writes the marker of the application installed last, then goes on to the
// panic report and the client.
void write_panic_marker(std::string_view location) {
  if (!g_handed_over.load())
    if (auto paths = installed_paths()) write_now(paths->panic);
  if (g_replaced_panic_hook) g_replaced_panic_hook(location);
}

void install_panic_marker_hook() {
  static std::once_flag once;
  std::call_once(once, [] { g_replaced_panic_hook = base::exchange_panic_hook(&write_panic_marker); });
}

}  // namespace

void record_fatal_signal() noexcept {
  const SignalMarker* marker = g_signal_marker.load();
  if (!marker || g_handed_over.load()) return;
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return;
  std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
  char digits[20];
  std::size_t at = sizeof digits;
  do {
    digits[--at] = static_cast<char>('0' + ms % 10);
    ms /= 10;
  } while (ms != 0);
  // In a fatal-signal handler only async-signal-safe calls may run, so base's writer (which
  // allocates and draws random names) cannot: the temporary's name was fixed at install.
  // A leftover of an earlier crash of a process with this pid.
  (void)::unlink(marker->temp.c_str());
  const int fd = ::open(marker->temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const ssize_t n = static_cast<ssize_t>(sizeof digits - at);
  const bool written = ::write(fd, digits + at, static_cast<std::size_t>(n)) == n;
  ::close(fd);
  if (!written || ::rename(marker->temp.c_str(), marker->path.c_str()) != 0) (void)::unlink(marker->temp.c_str());
}

void install(framework::App& app) {
  if (auto paths = marker_paths(app)) {
    const bool remove = !g_handed_over.load();
    PreviousRun previous{take_marker(paths->clean_exit, remove), take_marker(paths->panic, remove),
                         take_marker(paths->alive, remove)};
    g_previous.with_lock([&](std::optional<PreviousRun>& p) { p = previous; });
    g_paths.with_lock([&](std::optional<MarkerPaths>& p) { p = *paths; });
    auto temp = paths->panic;
    temp += ".signal-" + std::to_string(::getpid());
    g_signal_marker.store(keep_signal_marker({paths->panic.string(), temp.string()}));
    install_panic_marker_hook();
    auto heartbeat = std::make_shared<framework::Timer>(start_heartbeat(paths->alive));
    // The application owns the heartbeat: it is cancelled when the application goes.
    app.on_run_event([heartbeat](framework::RunEvent&) {});
  }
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

}  // namespace update_and_reporting::telemetry_exit
