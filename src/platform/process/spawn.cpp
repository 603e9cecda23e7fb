#include "platform/process/spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/child_environment.h"
#include "platform/process/internal/supervisor.h"

extern char** environ;

namespace {
// glibc 2.36's <sys/pidfd.h> lacks C linkage for C++; the system calls are used directly.
int sys_pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int sys_pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}
}  // namespace

namespace platform::process {

Environment Environment::inherit() {
  // A child started outside a command (a set-up step, a timer) gets the user's PATH too.
  base::await_child_path();
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.set(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

namespace {

bool entry_has_name(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry[name.size()] == '=' && entry.starts_with(name);
}

}  // namespace

void Environment::set(std::string_view name, std::string_view value) {
  std::string entry;
  entry.reserve(name.size() + 1 + value.size());
  entry.append(name).push_back('=');
  entry.append(value);
  for (auto& e : entries_) {
    if (entry_has_name(e, name)) {
      e = std::move(entry);
      return;
    }
  }
  entries_.push_back(std::move(entry));
}

void Environment::unset(std::string_view name) {
  std::erase_if(entries_, [&](const std::string& e) { return entry_has_name(e, name); });
}

std::optional<std::string> Environment::get(std::string_view name) const {
  for (const auto& e : entries_) {
    if (entry_has_name(e, name)) return e.substr(name.size() + 1);
  }
  return std::nullopt;
}

std::expected<std::pair<Fd, Fd>, base::IoError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(base::IoError::last());
  return std::pair<Fd, Fd>{Fd(fds[0]), Fd(fds[1])};
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      pin_failure_(std::exchange(o.pin_failure_, std::nullopt)),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      reaped_(std::exchange(o.reaped_, true)),
      status_(std::move(o.status_)),
      supervisor_(std::exchange(o.supervisor_, -1)),
      control_(std::move(o.control_)),
      stacks_(std::exchange(o.stacks_, nullptr)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    if (pid_ > 0 && !reaped_) kill_and_reap();
    release_supervisor();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::move(o.pidfd_);
    pin_failure_ = std::exchange(o.pin_failure_, std::nullopt);
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
    reaped_ = std::exchange(o.reaped_, true);
    status_ = std::move(o.status_);
    supervisor_ = std::exchange(o.supervisor_, -1);
    control_ = std::move(o.control_);
    stacks_ = std::exchange(o.stacks_, nullptr);
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) kill_and_reap();
  release_supervisor();
}

namespace {

using Clock = std::chrono::steady_clock;
namespace sv = internal;

ExitStatus status_of(int code, int status) {
  ExitStatus st;
  if (code == CLD_EXITED) {
    st.code = status;
  } else if (code == CLD_KILLED || code == CLD_DUMPED) {
    st.signal = status;
  }
  return st;
}

ExitStatus status_of(const siginfo_t& info) { return status_of(info.si_code, info.si_status); }

// waitid on the pidfd; flags WNOHANG and/or WNOWAIT as asked.
std::expected<std::optional<ExitStatus>, base::IoError> wait_pidfd(int pidfd, int flags) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | flags) != 0) {
    if (errno != EINTR) return std::unexpected(base::IoError::last());
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  return std::optional<ExitStatus>{status_of(info)};
}

bool exited_now(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

int poll_timeout(std::optional<Clock::time_point> until) {
  if (!until) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, INT32_MAX));
}

// How much longer than it was given a supervisor may take to answer before the program stops
// waiting for it.
constexpr auto kAnswerMargin = std::chrono::seconds(2);
// Bounds the SIGKILL rounds of end_session_and_reap.
constexpr auto kKillWait = std::chrono::seconds(2);

enum class Got { Message, Ended, Late };

// The next message from a supervisor, waiting up to `until` (none: no limit).
Got receive(int socket, sv::Message& m, std::optional<Clock::time_point> until) {
  for (;;) {
    const ssize_t n = ::recv(socket, &m, sizeof m, MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(sizeof m)) return Got::Message;
    if (n >= 0 || (errno != EAGAIN && errno != EINTR)) return Got::Ended;
    if (until && Clock::now() >= *until) return Got::Late;
    pollfd p{socket, POLLIN, 0};
    if (::poll(&p, 1, poll_timeout(until)) < 0 && errno != EINTR) return Got::Ended;
  }
}

bool send_message(int socket, std::int32_t kind, std::int32_t a = 0, std::int32_t b = 0, std::int32_t c = 0) {
  sv::Message m;
  m.kind = kind;
  m.a = a;
  m.b = b;
  m.c = c;
  ssize_t n;
  while ((n = ::send(socket, &m, sizeof m, MSG_NOSIGNAL)) < 0 && errno == EINTR) {}
  return n == static_cast<ssize_t>(sizeof m);
}

std::int32_t clamped_ms(std::chrono::milliseconds d) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(d.count(), 0, INT32_MAX));
}

// Supervisors whose tree took longer to end than a handle waits: collected as later handles go.
class Unfinished {
 public:
  void add(pid_t pid, void* stacks) {
    std::lock_guard lock(mutex_);
    left_.push_back({pid, stacks});
  }
  // Collects those that have ended since.
  void collect() {
    std::lock_guard lock(mutex_);
    std::erase_if(left_, [](const Left& l) {
      const pid_t r = ::waitpid(l.pid, nullptr, WNOHANG);
      if (r == 0 || (r < 0 && errno == EINTR)) return false;
      ::munmap(l.stacks, sv::kSupervisorRegionBytes);
      return true;
    });
  }

 private:
  struct Left {
    pid_t pid;
    void* stacks;
  };
  std::mutex mutex_;  // guards left_
  std::vector<Left> left_;
};

Unfinished& unfinished();

}  // namespace

std::expected<ExitStatus, base::IoError> Child::await_exit() {
  if (status_) return *status_;
  for (;;) {
    sv::Message m;
    if (receive(control_.get(), m, std::nullopt) != Got::Message)
      return std::unexpected(base::IoError::from_errno(ECHILD));
    if (m.kind == sv::kExited) {
      status_ = status_of(m.a, m.b);
      return *status_;
    }
  }
}

std::optional<Child::Answer> Child::ask(std::int32_t kind, std::int32_t a, std::int32_t b, std::int32_t c,
                                        std::optional<std::chrono::steady_clock::time_point> until) {
  if (!send_message(control_.get(), kind, a, b, c)) return std::nullopt;
  for (;;) {
    sv::Message m;
    if (receive(control_.get(), m, until) != Got::Message) return std::nullopt;
    if (m.kind == sv::kExited) {
      status_ = status_of(m.a, m.b);
      continue;
    }
    return Answer{m.kind, m.a};
  }
}

void Child::release_supervisor() {
  if (supervisor_ <= 0) return;
  // Its end of input ends the tree; it exits at once when nothing is left, else after its
  // SIGKILL rounds.
  ::shutdown(control_.get(), SHUT_WR);
  const auto until = Clock::now() + kKillWait + kAnswerMargin;
  Got got;
  sv::Message m;
  while ((got = receive(control_.get(), m, until)) == Got::Message) {}
  control_.reset();
  if (got == Got::Ended) {
    while (::waitpid(supervisor_, nullptr, 0) < 0 && errno == EINTR) {}
    ::munmap(stacks_, sv::kSupervisorRegionBytes);
  } else {
    unfinished().add(supervisor_, stacks_);
  }
  supervisor_ = -1;
  stacks_ = nullptr;
  unfinished().collect();
}

std::expected<std::optional<ExitStatus>, base::IoError> Child::poll_exit() {
  if (reaped_) return status_;
  if (!pidfd_) return std::unexpected(base::IoError::from_errno(EBADF));
  if (contained()) {
    // The pidfd turns readable as the child exits; its supervisor then says how.
    if (status_ || !exited_now(pidfd_.get())) return status_;
    auto status = await_exit();
    if (!status) return std::unexpected(status.error());
    return std::optional<ExitStatus>{*status};
  }
  return wait_pidfd(pidfd_.get(), WNOHANG | WNOWAIT);
}

std::expected<std::optional<ExitStatus>, base::IoError> Child::wait_exit(std::chrono::milliseconds timeout) {
  if (reaped_) return status_;
  if (!pidfd_) return std::unexpected(base::IoError::from_errno(EBADF));
  pollfd p{pidfd_.get(), POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (r >= 0 || errno != EINTR) break;
  }
  return poll_exit();
}

std::expected<ExitStatus, base::IoError> Child::reap() {
  if (reaped_) return status_.value_or(ExitStatus{});
  if (contained()) {
    auto status = await_exit();
    // Without its supervisor the child has died with it: nothing is left to collect.
    reaped_ = true;
    if (!status) return std::unexpected(status.error());
    (void)send_message(control_.get(), sv::kReap);
    return *status;
  }
  if (!pidfd_) return std::unexpected(base::IoError::from_errno(EBADF));
  auto r = wait_pidfd(pidfd_.get(), 0);
  if (!r) {
    // ECHILD: someone else collected it; the pid is gone either way.
    if (r.error().os_code == ECHILD) reaped_ = true;
    return std::unexpected(r.error());
  }
  reaped_ = true;
  status_ = r->value_or(ExitStatus{});
  return *status_;
}

std::expected<std::optional<ExitStatus>, base::IoError> Child::try_reap() {
  if (reaped_) return status_;
  if (pid_ <= 0) return std::unexpected(base::IoError::from_errno(EBADF));
  if (contained()) {
    auto polled = poll_exit();
    // Without its supervisor the child has died with it: nothing is left to collect.
    if (!polled && polled.error().os_code == ECHILD) reaped_ = true;
    if (!polled || !*polled) return polled;
    auto status = reap();
    if (!status) return std::unexpected(status.error());
    return std::optional<ExitStatus>{*status};
  }
  int st = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &st, WNOHANG)) < 0 && errno == EINTR) {}
  if (r < 0) {
    auto error = base::IoError::last();
    if (error.os_code == ECHILD) reaped_ = true;
    return std::unexpected(error);
  }
  if (r == 0) return std::optional<ExitStatus>{};
  ExitStatus status;
  if (WIFEXITED(st)) status.code = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) status.signal = WTERMSIG(st);
  reaped_ = true;
  status_ = status;
  return status_;
}

base::Status Child::signal_group(int sig) {
  if (reaped_ || pid_ <= 0) return {};
  if (::kill(-pid_, sig) != 0) return base::fail(base::os_error_text(errno));
  return {};
}

base::Status Child::signal_child(int sig) {
  if (reaped_ || !pidfd_) return {};
  if (sys_pidfd_send_signal(pidfd_.get(), sig) != 0) return base::fail(base::os_error_text(errno));
  return {};
}

namespace {

// The fields of /proc/<pid>/stat that tell where a process belongs.
struct ProcessPlace {
  char state = '?';
  pid_t group = 0;
  pid_t session = 0;
};

// Nothing when the process is gone or its entry cannot be read.
std::optional<ProcessPlace> read_place(pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf - 1)) < 0 && errno == EINTR) {}
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // "pid (comm) state ppid pgrp session …"; the name may hold any byte, so the fields start
  // after its last ')'.
  const char* close = std::strrchr(buf, ')');
  if (!close) return std::nullopt;
  ProcessPlace place;
  int ppid, group, session;
  if (std::sscanf(close + 1, " %c %d %d %d", &place.state, &ppid, &group, &session) != 4) return std::nullopt;
  place.group = group;
  place.session = session;
  return place;
}

bool exited(const ProcessPlace& place) { return place.state == 'Z' || place.state == 'X'; }

// Calls f(pid, place) for every process whose entry could be read.
template <class F>
void for_each_process(F f) {
  DIR* dir = ::opendir("/proc");
  if (!dir) return;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (auto place = read_place(static_cast<pid_t>(pid))) f(static_cast<pid_t>(pid), *place);
  }
  ::closedir(dir);
}

// Blocks until one of `fds` is readable or `until` passes; a pidfd becomes readable when its
// process exits.
void wait_any(std::vector<pollfd>& fds, std::chrono::steady_clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX))) >= 0 ||
        errno != EINTR) {
      return;
    }
  }
}

}  // namespace

base::Status Child::signal_session(int sig) {
  if (reaped_ || pid_ <= 0) return {};
  if (contained()) {
    auto answer = ask(sv::kSignal, sig, 0, 0, std::nullopt);
    if (!answer) return base::fail(base::os_error_text(ESRCH));
    if (answer->a != 0) return base::fail(base::os_error_text(answer->a));
    return {};
  }
  // The session leader cannot leave its group, so the group id is valid as long as the id is.
  base::Status group = signal_group(sig);
  for_each_process([&](pid_t pid, const ProcessPlace& place) {
    if (place.session != pid_ || place.group == pid_ || exited(place)) return;
    // The pidfd names one process for good; the check after opening it tells that this process
    // (or, should it have ended, none) is in the session.
    Fd pidfd(sys_pidfd_open(pid));
    if (!pidfd) return;
    auto now = read_place(pid);
    if (now && now->session == pid_) (void)sys_pidfd_send_signal(pidfd.get(), sig);
  });
  return group;
}

bool Child::session_alive() {
  if (reaped_ || pid_ <= 0) return false;
  if (contained()) {
    if (pidfd_ && !exited_now(pidfd_.get())) return true;
    auto answer = ask(sv::kQuery, 0, 0, 0, std::nullopt);
    return answer && answer->kind == sv::kAlive;
  }
  // The child itself is asked through its pidfd, which needs no /proc.
  if (auto polled = poll_exit(); !polled || !polled->has_value()) return true;
  bool alive = false;
  for_each_process([&](pid_t pid, const ProcessPlace& place) {
    alive = alive || (pid != pid_ && place.session == pid_ && !exited(place));
  });
  return alive;
}

std::vector<Fd> Child::live_session_pidfds(bool& unwatchable) {
  std::vector<Fd> live;
  unwatchable = false;
  if (reaped_ || pid_ <= 0) return live;
  auto polled = poll_exit();
  if (!polled) {
    // Alive as far as anyone can tell, but its pidfd would wake every wait at once.
    unwatchable = true;
    return live;
  }
  if (!polled->has_value()) {
    // While the child runs the session runs; only its exit can change that.
    live.emplace_back(::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!live.back()) unwatchable = true;
    return live;
  }
  for_each_process([&](pid_t pid, const ProcessPlace& place) {
    if (pid == pid_ || place.session != pid_ || exited(place)) return;
    Fd fd(sys_pidfd_open(pid));
    if (!fd) return;  // gone already
    // The id could have been reused between the scan and the open: the pidfd names the process
    // for good, so a second look tells whether it is still the session's.
    auto now = read_place(pid);
    if (now && now->session == pid_ && !exited(*now)) live.push_back(std::move(fd));
  });
  return live;
}

bool Child::await_session_change(std::chrono::steady_clock::time_point until, int signal_first) {
  bool unwatchable = false;
  std::vector<Fd> live = live_session_pidfds(unwatchable);
  if (live.empty() && !unwatchable) return true;
  if (std::chrono::steady_clock::now() >= until) return false;
  if (signal_first != 0) {
    (void)signal_session(signal_first);
    (void)signal_child(signal_first);
  }
  std::vector<pollfd> fds;
  for (const Fd& fd : live) fds.push_back({fd.get(), POLLIN, 0});
  wait_any(fds, until);
  return false;
}

std::expected<ExitStatus, base::IoError> Child::end_session_and_reap(int first, std::chrono::milliseconds grace) {
  if (reaped_) return status_.value_or(ExitStatus{});
  if (contained()) {
    // The supervisor ends the tree and collects the child on the way; the program only waits.
    const auto until = Clock::now() + grace + kKillWait + kAnswerMargin;
    const auto answer = ask(sv::kEnd, first, clamped_ms(grace), clamped_ms(kKillWait), until);
    auto status = reap();
    // Nothing is left for the supervisor to watch: it goes now rather than with the handle.
    if (answer && answer->kind == sv::kEmpty) release_supervisor();
    return status;
  }
  if (session_alive() && first != SIGKILL) {
    (void)signal_session(first);
    (void)signal_session(SIGCONT);
    const auto until = Clock::now() + grace;
    // Each round wakes when a process of the session ends; one started meanwhile is found by
    // the next round's look.
    while (!await_session_change(until, 0) && Clock::now() < until) {}
  }
  const auto until = Clock::now() + kKillWait;
  while (!await_session_change(until, SIGKILL) && Clock::now() < until) {}
  return reap();
}

void Child::kill_and_reap() { (void)end_session_and_reap(SIGKILL, std::chrono::milliseconds(0)); }

namespace {

constexpr int kExecFdSlot = 3;

static_assert(static_cast<int>(StdioMode::Null) == static_cast<int>(sv::Stream::Null) &&
              static_cast<int>(StdioMode::Pipe) == static_cast<int>(sv::Stream::Pipe) &&
              static_cast<int>(StdioMode::Descriptor) == static_cast<int>(sv::Stream::Descriptor) &&
              static_cast<int>(StdioMode::Inherit) == static_cast<int>(sv::Stream::Inherit) &&
              static_cast<int>(StdioMode::Tty) == static_cast<int>(sv::Stream::Tty));

// A child's plan and everything it points into, kept in place until the child has exec'd;
// pipes keep the parent's ends.
struct Prepared {
  sv::ChildPlan plan;
  Fd parent_end[3];
  Fd child_end[3];
  std::string tty;
  std::string cwd;
  std::string pin_at, pin_cwd, uid_map, gid_map;
  std::vector<std::string> places;
  std::vector<const char*> candidates;
  std::string arg0;
  std::vector<char*> argv;
  std::vector<std::string> env;
  std::vector<char*> envp;
};

// The places a bare program name is looked up, in order, from this process's PATH.
std::vector<std::string> path_candidates(const std::string& name) {
  base::await_child_path();
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    out.push_back(dir.empty() ? name : std::string(dir) + "/" + name);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

std::expected<void, base::IoError> prepare(SpawnOptions& o, Prepared& p) {
  sv::ChildPlan& plan = p.plan;
  const Stdio modes[3] = {o.stdin_mode, o.stdout_mode, o.stderr_mode};
  bool wants_tty = false;
  for (const auto& m : modes) wants_tty = wants_tty || m.mode == StdioMode::Tty;
  if (wants_tty && !o.controlling_tty) return std::unexpected(base::IoError::from_errno(EINVAL));
  // Caller descriptors and pipe ends go to their streams first; they are all above 2 or the
  // stream's own number, so no step overwrites a source of a later one.
  for (int i = 0; i < 3; ++i) {
    plan.modes[i] = static_cast<sv::Stream>(modes[i].mode);
    if (modes[i].mode == StdioMode::Pipe) {
      auto pipe = make_pipe();
      if (!pipe) return std::unexpected(pipe.error());
      if (i == 0) {
        p.child_end[i] = std::move(pipe->first);
        p.parent_end[i] = std::move(pipe->second);
      } else {
        p.parent_end[i] = std::move(pipe->first);
        p.child_end[i] = std::move(pipe->second);
      }
      plan.sources[i] = p.child_end[i].get();
    } else if (modes[i].mode == StdioMode::Descriptor) {
      if (modes[i].fd < 0) return std::unexpected(base::IoError::from_errno(EBADF));
      plan.sources[i] = modes[i].fd;
    }
  }
  if (wants_tty) {
    p.tty = o.controlling_tty->native();
    plan.tty = p.tty.c_str();
  }
  if (o.exec_fd >= 0) {
    if (o.exec_fd <= 2) return std::unexpected(base::IoError::from_errno(EINVAL));
    plan.exec_fd = o.exec_fd;
    plan.close_from = kExecFdSlot + 1;
  }
  if (o.pin) {
    if (o.cwd_fd < 0 || o.pin->tree_fd < 0 || !o.pin->mount_point.is_absolute() || o.pin->below.is_absolute())
      return std::unexpected(base::IoError::from_errno(EINVAL));
    plan.pin_tree = o.pin->tree_fd;
    p.pin_at = o.pin->mount_point.native();
    p.pin_cwd = o.pin->below.empty() ? p.pin_at : (o.pin->mount_point / o.pin->below).native();
    plan.pin_at = p.pin_at.c_str();
    plan.pin_cwd = p.pin_cwd.c_str();
    const auto uid = std::to_string(::geteuid());
    const auto gid = std::to_string(::getegid());
    p.uid_map = uid + " " + uid + " 1\n";
    p.gid_map = gid + " " + gid + " 1\n";
    plan.uid_map = p.uid_map.data();
    plan.uid_map_size = p.uid_map.size();
    plan.gid_map = p.gid_map.data();
    plan.gid_map_size = p.gid_map.size();
  }
  if (o.cwd_fd >= 0) {
    plan.cwd_fd = o.cwd_fd;
  } else if (!o.cwd.empty()) {
    p.cwd = o.cwd.native();
    plan.cwd = p.cwd.c_str();
  }
  if (o.exec_fd >= 0) {
    p.places.push_back("/proc/self/fd/" + std::to_string(kExecFdSlot));
  } else if (o.program.find('/') != std::string::npos) {
    p.places.push_back(o.program);
  } else {
    p.places = path_candidates(o.program);
  }
  for (const auto& c : p.places) p.candidates.push_back(c.c_str());
  plan.candidates = p.candidates.data();
  plan.candidate_count = p.candidates.size();
  p.arg0 = o.argv0.value_or(o.program);
  p.argv.push_back(p.arg0.data());
  for (auto& a : o.args) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  p.env = o.env.entries();
  for (auto& e : p.env) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);
  plan.argv = p.argv.data();
  plan.envp = p.envp.data();
  return {};
}

std::optional<PinFailure> pin_failure_of(const sv::ChildPlan& plan) {
  using Step = PinFailure::Step;
  if (!plan.pin_at || plan.pin_step == 0) return std::nullopt;
  const Step step = plan.pin_step == sv::kPinUnshare   ? Step::Unshare
                    : plan.pin_step == sv::kPinIds     ? Step::Ids
                    : plan.pin_step == sv::kPinPrivate ? Step::Private
                    : plan.pin_step == sv::kPinBind    ? Step::Bind
                                                       : Step::Enter;
  return PinFailure{step, plan.pin_err};
}

// The stacks of a clone and of what it starts: one mapping, a guard page below each.
struct Stacks {
  static std::expected<Stacks, base::IoError> make() {
    void* region = ::mmap(nullptr, sv::kSupervisorRegionBytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (region == MAP_FAILED) return std::unexpected(base::IoError::last());
    char* base = static_cast<char*>(region);
    if (::mprotect(base, sv::kGuardBytes, PROT_NONE) != 0 ||
        ::mprotect(base + sv::kGuardBytes + sv::kChildStackBytes, sv::kGuardBytes, PROT_NONE) != 0) {
      const auto error = base::IoError::last();
      ::munmap(region, sv::kSupervisorRegionBytes);
      return std::unexpected(error);
    }
    return Stacks{base};
  }
  [[nodiscard]] char* child_top() const { return region + sv::kGuardBytes + sv::kChildStackBytes; }
  [[nodiscard]] char* own_top() const { return region + sv::kSupervisorRegionBytes; }
  void unmap() const { ::munmap(region, sv::kSupervisorRegionBytes); }
  char* region;
};

// clone(2) of `fn(arg)` on `stack_top` with every signal blocked: no handler of this process
// may run in the clone, which puts the defaults in place itself.
pid_t clone_blocked(int (*fn)(void*), char* stack_top, int flags, void* arg, int& err) {
  const std::uint64_t all = ~std::uint64_t{0};
  std::uint64_t old = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old, sizeof all);
  const pid_t pid = ::clone(fn, stack_top, flags, arg);
  err = errno;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, sizeof old);
  return pid;
}

void collect(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
}

// An independent child, started from the calling thread.
std::expected<pid_t, base::IoError> start_direct(Prepared& p) {
  auto stacks = Stacks::make();
  if (!stacks) return std::unexpected(stacks.error());
  int err = 0;
  const pid_t pid = clone_blocked(sv::child_main, stacks->child_top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &p.plan, err);
  stacks->unmap();
  if (pid < 0) return std::unexpected(base::IoError::from_errno(err));
  if (p.plan.err != 0) {
    collect(pid);
    return std::unexpected(base::IoError::from_errno(p.plan.err));
  }
  return pid;
}

// Supervisors that outlived their handles. Never destroyed: a handle may go during static
// teardown. A forked copy of the process gets a list of its own: a lock that another thread held
// at the fork would never be released there, and the supervisors are not the copy's children.
std::atomic<Unfinished*> g_unfinished{nullptr};

Unfinished& unfinished() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_unfinished.store(new Unfinished());
    ::pthread_atfork(nullptr, nullptr, [] { g_unfinished.store(new Unfinished()); });
  });
  return *g_unfinished.load();
}

}  // namespace

std::expected<Child, base::IoError> spawn(SpawnOptions options) {
  if (options.program.empty() && options.exec_fd < 0) return std::unexpected(base::IoError::from_errno(ENOENT));
  Prepared p;
  if (auto prepared = prepare(options, p); !prepared) return std::unexpected(prepared.error());
  // A child that could not write its user namespace's identity maps ended: once more, unpinned.
  const auto unless_unmapped = [&](const sv::ChildPlan& plan,
                                   base::IoError error) -> std::expected<Child, base::IoError> {
    if (!plan.pin_at || plan.pin_step != sv::kPinIds) return std::unexpected(std::move(error));
    const auto failed = pin_failure_of(plan);
    options.pin.reset();
    auto again = spawn(std::move(options));
    if (again) again->pin_failure_ = failed;
    return again;
  };
  Child child;
  if (options.life == ChildLife::Independent) {
    auto pid = start_direct(p);
    if (!pid) return unless_unmapped(p.plan, pid.error());
    child.pid_ = *pid;
    child.pin_failure_ = pin_failure_of(p.plan);
    int pfd = sys_pidfd_open(*pid);
    if (pfd < 0) {
      int e = errno;
      // Without a pidfd the child cannot be watched safely: end it now (it is not reaped by
      // anyone else, so its pid still names it).
      ::kill(-*pid, SIGKILL);
      ::kill(*pid, SIGKILL);
      collect(*pid);
      child.reaped_ = true;
      return std::unexpected(base::IoError::from_errno(e));
    }
    child.pidfd_ = Fd(pfd);
  } else {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
      return std::unexpected(base::IoError::last());
    Fd ours(pair[0]), theirs(pair[1]);
    auto stacks = Stacks::make();
    if (!stacks) return std::unexpected(stacks.error());
    sv::SupervisorPlan plan;
    plan.child = p.plan;
    plan.socket = theirs.get();
    plan.parent = ::getpid();
    plan.child_stack = stacks->child_top();
    // Started from this thread: the parent-death signal it may get when the thread ends tells it
    // to end the tree only once the program itself is gone (see supervisor_main).
    int err = 0;
    const pid_t supervisor = clone_blocked(sv::supervisor_main, stacks->own_top(), CLONE_VM | SIGCHLD, &plan, err);
    if (supervisor < 0) {
      stacks->unmap();
      return std::unexpected(base::IoError::from_errno(err));
    }
    theirs.reset();
    // It answers once the child has exec'd (or failed to); until then the plan stays here.
    sv::Message m;
    const Got got = receive(ours.get(), m, std::nullopt);
    if (got != Got::Message || m.kind != sv::kStarted) {
      collect(supervisor);
      stacks->unmap();
      return unless_unmapped(plan.child, base::IoError::from_errno(
                                             got == Got::Message && m.kind == sv::kFailed && m.a > 0 ? m.a : ECHILD));
    }
    child.pid_ = m.a;
    child.pin_failure_ = pin_failure_of(plan.child);
    child.supervisor_ = supervisor;
    child.control_ = std::move(ours);
    child.stacks_ = stacks->region;
    // The child is its supervisor's and stays unreaped until this handle says so: its id names
    // it until then.
    int pfd = sys_pidfd_open(m.a);
    if (pfd < 0) {
      const int e = errno;
      child.kill_and_reap();
      return std::unexpected(base::IoError::from_errno(e));
    }
    child.pidfd_ = Fd(pfd);
  }
  child.stdin_ = std::move(p.parent_end[0]);
  child.stdout_ = std::move(p.parent_end[1]);
  child.stderr_ = std::move(p.parent_end[2]);
  return child;
}

std::expected<pid_t, base::IoError> spawn_detached(SpawnOptions options) {
  for (const auto* m : {&options.stdin_mode, &options.stdout_mode, &options.stderr_mode}) {
    if (m->mode == StdioMode::Pipe) return std::unexpected(base::IoError::from_errno(EINVAL));
  }
  if (options.program.empty() && options.exec_fd < 0) return std::unexpected(base::IoError::from_errno(ENOENT));
  Prepared p;
  if (auto prepared = prepare(options, p); !prepared) return std::unexpected(prepared.error());
  auto stacks = Stacks::make();
  if (!stacks) return std::unexpected(stacks.error());
  sv::DetachPlan plan;
  plan.child = p.plan;
  plan.child_stack = stacks->child_top();
  int err = 0;
  // Returns once the go-between has exited, which it does as soon as the launch has exec'd.
  const pid_t between = clone_blocked(sv::detach_main, stacks->own_top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &plan, err);
  if (between > 0) collect(between);
  stacks->unmap();
  if (between < 0) return std::unexpected(base::IoError::from_errno(err));
  if (plan.child.err != 0) return std::unexpected(base::IoError::from_errno(plan.child.err));
  return plan.pid;
}

}  // namespace platform::process
