#include "update_and_reporting/crash_reporter.h"

#include <dirent.h>
#include <elfutils/libdwelf.h>
#include <fcntl.h>
#include <gelf.h>
#include <libunwind-ptrace.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/random.h"
#include "base/unique_fd.h"
#include "platform/process/spawn.h"
#include "update_and_reporting/error_reporting.h"
#include "update_and_reporting/report_hooks.h"
#include "update_and_reporting/staged_store.h"
#include "update_and_reporting/telemetry_exit.h"

namespace crash_reporter {
namespace {

using nlohmann::json;

constexpr std::uint32_t kMagic = 0x63726173;  // "cras"
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kWaitMs = 10'000;
constexpr std::size_t kMaxMessage = 1u << 20;

// What a handler can send without allocating.
struct CrashNote {
  std::uint32_t magic;
  std::int32_t pid;
  std::int32_t tid;
  std::int32_t signo;
  std::int32_t code;
  std::uint64_t address;
};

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
    telemetry_exit::record_fatal_signal();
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
  // The handlers run on their own stack, so a stack overflow of the main thread is reported.
  constexpr std::size_t kStack = 256 * 1024;
  if (void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      stack != MAP_FAILED) {
    stack_t ss{};
    ss.ss_sp = stack;
    ss.ss_size = kStack;
    (void)::sigaltstack(&ss, nullptr);
  }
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

// ---- the child ----

std::string hex(std::uint64_t v) { return fmt::format("0x{:x}", v); }

const char* signal_name(int signo) {
  switch (signo) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "SIGNAL";
  }
}

std::vector<pid_t> threads_of(pid_t pid) {
  std::vector<pid_t> out;
  const std::string dir = fmt::format("/proc/{}/task", pid);
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      out.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    ::closedir(d);
  }
  return out;
}

bool stop_thread(pid_t tid) {
  if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) return false;
  if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0) {
    ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
    return false;
  }
  int status = 0;
  return ::waitpid(tid, &status, __WALL) == tid;
}

std::vector<std::uint64_t> unwind(pid_t tid) {
  std::vector<std::uint64_t> ips;
  unw_addr_space_t space = unw_create_addr_space(&_UPT_accessors, 0);
  if (!space) return ips;
  void* info = _UPT_create(tid);
  unw_cursor_t cursor;
  if (info && unw_init_remote(&cursor, space, info) == 0) {
    do {
      unw_word_t ip = 0;
      if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0) break;
      ips.push_back(ip);
    } while (ips.size() < 256 && unw_step(&cursor) > 0);
  }
  if (info) _UPT_destroy(info);
  unw_destroy_addr_space(space);
  return ips;
}

json frames_of(const std::vector<std::uint64_t>& ips) {
  json frames = json::array();
  // The event format lists the outermost frame first.
  for (auto it = ips.rbegin(); it != ips.rend(); ++it) frames.push_back({{"instruction_addr", hex(*it)}});
  return frames;
}

std::string build_id_of(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  elf_version(EV_CURRENT);
  Elf* elf = elf_begin(fd.get(), ELF_C_READ, nullptr);
  if (!elf) return {};
  std::string id;
  const void* bytes = nullptr;
  if (const auto n = dwelf_elf_gnu_build_id(elf, &bytes); n > 0) {
    const auto* b = static_cast<const unsigned char*>(bytes);
    for (ssize_t i = 0; i < n; ++i) id += fmt::format("{:02x}", b[i]);
  }
  elf_end(elf);
  return id;
}

// The first 16 bytes of the build id as a little-endian GUID.
std::string debug_id_of(const std::string& code_id) {
  std::string b = code_id.substr(0, 32);
  b.resize(32, '0');
  auto swap = [&](std::size_t at, std::size_t bytes) {
    std::string part = b.substr(at, bytes * 2);
    for (std::size_t i = 0; i < bytes; ++i) b.replace(at + i * 2, 2, part.substr((bytes - 1 - i) * 2, 2));
  };
  swap(0, 4);
  swap(8, 2);
  swap(12, 2);
  return b.substr(0, 8) + "-" + b.substr(8, 4) + "-" + b.substr(12, 4) + "-" + b.substr(16, 4) + "-" + b.substr(20);
}

json images_of(pid_t pid) {
  struct Image {
    std::string path;
    std::uint64_t start = 0, end = 0;
  };
  std::vector<Image> images;
  std::ifstream maps(fmt::format("/proc/{}/maps", pid));
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string range, perms, offset, device, inode, path;
    in >> range >> perms >> offset >> device >> inode;
    std::getline(in >> std::ws, path);
    if (path.empty() || path[0] != '/') continue;
    const auto dash = range.find('-');
    const std::uint64_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (!images.empty() && images.back().path == path) {
      images.back().end = end;
    } else if (std::stoull(offset, nullptr, 16) == 0) {
      images.push_back({path, start, end});
    }
  }
  json out = json::array();
  for (const auto& image : images) {
    const std::string code_id = build_id_of(image.path);
    if (code_id.empty()) continue;  // not an ELF file with a build id
    out.push_back({{"type", "elf"},
                   {"code_file", image.path},
                   {"code_id", code_id},
                   {"debug_id", debug_id_of(code_id)},
                   {"image_addr", hex(image.start)},
                   {"image_size", image.end - image.start}});
  }
  return out;
}

void report(const CrashNote& note, const json& scope) {
  const pid_t pid = note.pid;
  std::vector<pid_t> stopped;
  for (pid_t tid : threads_of(pid))
    if (stop_thread(tid)) stopped.push_back(tid);
  json threads = json::array();
  json crashed_frames = json::array();
  for (pid_t tid : stopped) {
    json frames = frames_of(unwind(tid));
    const bool crashed = tid == note.tid;
    if (crashed) crashed_frames = frames;
    threads.push_back({{"id", tid}, {"crashed", crashed}, {"current", crashed}, {"stacktrace", {{"frames", frames}}}});
  }
  json images = images_of(pid);
  for (pid_t tid : stopped) ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);

  const char* name = signal_name(note.signo);
  json event = {
      {"event_id", base::random_uuid_hex()},
      {"timestamp", static_cast<double>(::time(nullptr))},
      {"level", "fatal"},
      {"platform", "native"},
      {"release", scope.value("release", "")},
      {"environment", scope.value("environment", "")},
      {"sdk", {{"name", "ambrel-desktop.native"}, {"version", scope.value("release", "")}}},
      {"exception",
       {{"values",
         {{{"type", name},
           {"value", fmt::format("{} at {}", name, hex(note.address))},
           {"thread_id", note.tid},
           {"mechanism",
            {{"type", "signalhandler"},
             {"handled", false},
             {"meta", {{"signal", {{"number", note.signo}, {"code", note.code}, {"name", name}}}}}}},
           {"stacktrace", {{"frames", crashed_frames}}}}}}}},
      {"threads", {{"values", threads}}},
      {"debug_meta", {{"images", images}}},
  };
  if (auto t = scope.find("tags"); t != scope.end() && t->is_object()) event["tags"] = *t;
  if (auto u = scope.find("user"); u != scope.end() && u->is_string()) event["user"] = {{"id", *u}};
  if (auto b = scope.find("breadcrumbs"); b != scope.end() && b->is_array()) event["breadcrumbs"] = {{"values", *b}};
  auto kept = sentry_hooks::before_send(event, scope.value("strict", true), std::nullopt);
  if (!kept) return;
  const std::string spool = scope.value("spool", "");
  if (spool.empty()) return;
  const std::filesystem::path dir(spool);
  auto folder = auto_update::open_own_folder(dir.parent_path(), dir.filename().native(), auto_update::CreateStage::Yes);
  if (!folder) return;
  error_client::Envelope envelope;
  envelope.header = {{"event_id", (*kept)["event_id"]}};
  envelope.items.push_back({{{"type", "event"}}, kept->dump(-1, ' ', false, json::error_handler_t::replace)});
  (void)auto_update::write_atomic_at(folder->get(), (*kept)["event_id"].get<std::string>() + ".envelope",
                                     error_client::serialize(envelope));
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

int child_main() {
  static std::array<char, kMaxMessage> buffer;
  json scope = json::object();
  for (;;) {
    const ssize_t n = ::recv(0, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    CrashNote note{};
    if (static_cast<std::size_t>(n) == sizeof note) {
      std::memcpy(&note, buffer.data(), sizeof note);
      if (note.magic == kMagic) {
        report(note, scope);
        (void)::send(0, "done", 4, MSG_NOSIGNAL);
        continue;
      }
    }
    auto parsed = json::parse(std::string_view(buffer.data(), static_cast<std::size_t>(n)), nullptr, false);
    if (parsed.is_object()) scope = std::move(parsed);
  }
}

}  // namespace crash_reporter
