#include "platform/process/spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/panic_barrier.h"
#include "base/signal_stack.h"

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
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      reaped_(std::exchange(o.reaped_, true)),
      status_(std::move(o.status_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    if (pid_ > 0 && !reaped_) kill_and_reap();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::move(o.pidfd_);
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
    reaped_ = std::exchange(o.reaped_, true);
    status_ = std::move(o.status_);
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) kill_and_reap();
}

namespace {

ExitStatus status_of(const siginfo_t& info) {
  ExitStatus st;
  if (info.si_code == CLD_EXITED) {
    st.code = info.si_status;
  } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    st.signal = info.si_status;
  }
  return st;
}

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

}  // namespace

std::expected<std::optional<ExitStatus>, base::IoError> Child::poll_exit() {
  if (reaped_) return status_;
  if (!pidfd_) return std::unexpected(base::IoError::from_errno(EBADF));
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

// Bounds the SIGKILL rounds of end_session_and_reap.
constexpr auto kKillWait = std::chrono::seconds(2);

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
  using Clock = std::chrono::steady_clock;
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
constexpr std::size_t kChildStack = 256 * 1024;

// The streams' descriptors as the child will see them; pipes keep the parent's ends.
struct Streams {
  Fd parent_end[3];
  Fd child_end[3];
};

// Everything the child does between the clone and the exec, prepared by the parent: the child
// shares the parent's memory until it execs, so it allocates nothing and calls only system
// calls. It leaves the errno of a failed step in `err`.
struct ChildPlan {
  StdioMode modes[3] = {};
  int sources[3] = {-1, -1, -1};  // Pipe and Descriptor streams
  const char* tty = nullptr;
  int exec_fd = -1;
  int close_from = 3;
  const char* cwd = nullptr;
  int cwd_fd = -1;
  // The program's path, or for a bare name each place of the PATH in turn.
  const char* const* candidates = nullptr;
  std::size_t candidate_count = 0;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  bool end_with_parent = false;
  pid_t parent = 0;
  int err = 0;
};

// The kernel's sigaction, so the child reaches no wrapper that might take a lock.
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  std::uint64_t mask;
};

__attribute__((no_sanitize_address, no_sanitize_undefined)) int child_main(void* arg) {
  auto* p = static_cast<ChildPlan*>(arg);
  int e = 0;
  int tty_stream = -1;
  // No handler of the parent's may run here (the memory is still the parent's), and nothing
  // it ignored stays ignored.
  const KernelSigaction dfl{nullptr, 0, nullptr, 0};
  for (int sig = 1; sig <= 64; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(std::uint64_t));
  if (::setsid() < 0) goto fail;
  // Before the streams are placed, which may reuse its number.
  if (p->cwd_fd >= 0 && ::fchdir(p->cwd_fd) != 0) goto fail;
  for (int i = 0; i < 3; ++i) {
    int fd = -1;
    switch (p->modes[i]) {
      case StdioMode::Null:
        fd = ::open("/dev/null", O_RDWR);
        if (fd < 0) goto fail;
        if (fd != i && (::dup2(fd, i) < 0 || ::close(fd) < 0)) goto fail;
        break;
      case StdioMode::Pipe:
      case StdioMode::Descriptor:
        // dup2 onto itself would keep FD_CLOEXEC.
        if (p->sources[i] == i ? ::fcntl(i, F_SETFD, 0) < 0 : ::dup2(p->sources[i], i) < 0) goto fail;
        break;
      case StdioMode::Tty:
        if (tty_stream >= 0) {
          if (::dup2(tty_stream, i) < 0) goto fail;
          break;
        }
        // Opened without O_NOCTTY by a session leader that has no terminal: it becomes the
        // controlling terminal, and the child's group its foreground group.
        fd = ::open(p->tty, O_RDWR);
        if (fd < 0) goto fail;
        if (fd != i && (::dup2(fd, i) < 0 || ::close(fd) < 0)) goto fail;
        {
          const pid_t group = ::getpid();
          if (::ioctl(i, TIOCSPGRP, &group) < 0) goto fail;
        }
        tty_stream = i;
        break;
      case StdioMode::Inherit: break;
    }
  }
  if (p->exec_fd >= 0 &&
      (p->exec_fd == kExecFdSlot ? ::fcntl(kExecFdSlot, F_SETFD, 0) < 0 : ::dup2(p->exec_fd, kExecFdSlot) < 0))
    goto fail;
  // Nothing of ours leaks into the child, whatever another thread opened without O_CLOEXEC.
  if (::syscall(SYS_close_range, p->close_from, ~0U, 0) != 0) goto fail;
  if (p->cwd && ::chdir(p->cwd) != 0) goto fail;
  if (p->end_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) goto fail;
    // The parent may have died before the request: then nobody waits for this child.
    if (::getppid() != p->parent) ::_exit(127);
  }
  {
    const std::uint64_t none = 0;
    if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none) != 0) goto fail;
  }
  {
    // As the PATH search of posix_spawnp: a place that cannot be searched or holds no such
    // program is passed over; EACCES is told when no place had the program.
    bool denied = false;
    for (std::size_t i = 0; i < p->candidate_count; ++i) {
      ::execve(p->candidates[i], p->argv, p->envp);
      if (errno == EACCES) {
        denied = true;
      } else if (errno != ENOENT && errno != ENOTDIR && errno != ESTALE && errno != ENODEV && errno != ETIMEDOUT) {
        goto fail;
      }
    }
    errno = denied ? EACCES : ENOENT;
  }
fail:
  e = errno;
  p->err = e != 0 ? e : EINVAL;
  ::_exit(127);
}

// The places a bare program name is looked up, in order, from this process's PATH.
std::vector<std::string> path_candidates(const std::string& name) {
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

// Clones a child that shares this memory until it execs (as posix_spawn does), so no page table
// is copied, and lets it ask to be killed when the thread that starts it ends.
std::expected<pid_t, base::IoError> start(SpawnOptions& o, Streams& s, bool end_with_parent) {
  ChildPlan plan;
  const Stdio modes[3] = {o.stdin_mode, o.stdout_mode, o.stderr_mode};
  bool wants_tty = false;
  for (const auto& m : modes) wants_tty = wants_tty || m.mode == StdioMode::Tty;
  if (wants_tty && !o.controlling_tty) return std::unexpected(base::IoError::from_errno(EINVAL));
  // Caller descriptors and pipe ends go to their streams first; they are all above 2 or the
  // stream's own number, so no step overwrites a source of a later one.
  for (int i = 0; i < 3; ++i) {
    plan.modes[i] = modes[i].mode;
    if (modes[i].mode == StdioMode::Pipe) {
      auto pipe = make_pipe();
      if (!pipe) return std::unexpected(pipe.error());
      if (i == 0) {
        s.child_end[i] = std::move(pipe->first);
        s.parent_end[i] = std::move(pipe->second);
      } else {
        s.parent_end[i] = std::move(pipe->first);
        s.child_end[i] = std::move(pipe->second);
      }
      plan.sources[i] = s.child_end[i].get();
    } else if (modes[i].mode == StdioMode::Descriptor) {
      if (modes[i].fd < 0) return std::unexpected(base::IoError::from_errno(EBADF));
      plan.sources[i] = modes[i].fd;
    }
  }
  const std::string tty = o.controlling_tty ? o.controlling_tty->native() : std::string();
  if (wants_tty) plan.tty = tty.c_str();
  if (o.exec_fd >= 0) {
    if (o.exec_fd <= 2) return std::unexpected(base::IoError::from_errno(EINVAL));
    plan.exec_fd = o.exec_fd;
    plan.close_from = kExecFdSlot + 1;
  }
  if (o.cwd_fd >= 0)
    plan.cwd_fd = o.cwd_fd;
  else if (!o.cwd.empty())
    plan.cwd = o.cwd.c_str();

  std::vector<std::string> places;
  if (o.exec_fd >= 0) {
    places.push_back("/proc/self/fd/" + std::to_string(kExecFdSlot));
  } else if (o.program.find('/') != std::string::npos) {
    places.push_back(o.program);
  } else {
    places = path_candidates(o.program);
  }
  std::vector<const char*> candidates;
  for (const auto& c : places) candidates.push_back(c.c_str());
  plan.candidates = candidates.data();
  plan.candidate_count = candidates.size();

  std::vector<char*> argv;
  std::string arg0 = o.argv0.value_or(o.program);
  argv.push_back(arg0.data());
  for (auto& a : o.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = o.env.entries();
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.end_with_parent = end_with_parent;
  plan.parent = ::getpid();

  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return std::unexpected(base::IoError::last());
  // Every signal stays blocked until the child has put the defaults in place.
  const std::uint64_t all = ~std::uint64_t{0};
  std::uint64_t old = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old, sizeof all);
  const pid_t pid =
      ::clone(child_main, static_cast<char*>(stack) + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int clone_errno = errno;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, sizeof old);
  ::munmap(stack, kChildStack);
  if (pid < 0) return std::unexpected(base::IoError::from_errno(clone_errno));
  if (plan.err != 0) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    return std::unexpected(base::IoError::from_errno(plan.err));
  }
  return pid;
}

// The thread every child that ends with the program is started from. The kernel's parent-death
// signal follows the thread that started a child, not the process, and pool threads come and
// go; this one lives as long as the process, so it is never stopped: its end is the program's.
class Starter {
 public:
  static Starter& instance() {
    static Starter* s = new Starter();  // never destroyed, as its thread
    return *s;
  }

  // Runs `job` on the starter thread and waits for it; on this thread when that cannot start.
  void run(const std::function<void()>& job) {
    std::unique_lock lock(mutex_);
    // A forked copy of the process has no starter thread of its own yet.
    if (owner_ != ::getpid()) {
      owner_ = ::getpid();
      queue_.clear();
      try {
        base::start_thread([this] { base::guard_os_callback("process-starter", [this] { loop(); }); }).detach();
        running_ = true;
      } catch (const std::system_error&) {
        running_ = false;
      }
    }
    if (!running_) {
      lock.unlock();
      return job();
    }
    Job mine{&job};
    queue_.push_back(&mine);
    wake_.notify_all();
    done_.wait(lock, [&] { return mine.done; });
  }

 private:
  struct Job {
    const std::function<void()>* fn;
    bool done = false;
  };

  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      base::guard_os_callback("process-start", *job->fn);
      lock.lock();
      job->done = true;
      done_.notify_all();
    }
  }

  std::mutex mutex_;  // guards the fields below
  std::condition_variable wake_, done_;
  std::deque<Job*> queue_;
  pid_t owner_ = 0;  // the process the thread runs in
  bool running_ = false;
};

}  // namespace

std::expected<Child, base::IoError> spawn(SpawnOptions options) {
  if (options.program.empty() && options.exec_fd < 0) return std::unexpected(base::IoError::from_errno(ENOENT));
  Streams s;
  std::expected<pid_t, base::IoError> pid = std::unexpected(base::IoError::from_errno(EINVAL));
  if (options.life == ChildLife::EndsWithProgram) {
    Starter::instance().run([&] { pid = start(options, s, true); });
  } else {
    pid = start(options, s, false);
  }
  if (!pid) return std::unexpected(pid.error());
  Child child;
  child.pid_ = *pid;
  int pfd = sys_pidfd_open(*pid);
  if (pfd < 0) {
    int e = errno;
    // Without a pidfd the child cannot be watched safely: end it now (it is not reaped by
    // anyone else, so its pid still names it).
    ::kill(-*pid, SIGKILL);
    ::kill(*pid, SIGKILL);
    int st;
    while (::waitpid(*pid, &st, 0) < 0 && errno == EINTR) {}
    child.reaped_ = true;
    return std::unexpected(base::IoError::from_errno(e));
  }
  child.pidfd_ = Fd(pfd);
  child.stdin_ = std::move(s.parent_end[0]);
  child.stdout_ = std::move(s.parent_end[1]);
  child.stderr_ = std::move(s.parent_end[2]);
  return child;
}

namespace {

// Collects detached launches as they end; one thread for the whole process.
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper* r = new Reaper();  // never destroyed: the thread may outlive static teardown
    return *r;
  }
  void adopt(Child child) {
    std::lock_guard lock(mutex_);
    children_.push_back(std::move(child));
    if (!running_) {
      running_ = true;
      // Stays detached: it collects launches until the process ends and touches only this
      // never-destroyed reaper, so there is nothing to stop and nobody to outlive.
      base::start_thread([this] { base::guard_os_callback("process-reaper", [this] { loop(); }); }).detach();
    }
  }

 private:
  void loop() {
    for (;;) {
      std::vector<pollfd> fds;
      {
        std::lock_guard lock(mutex_);
        std::erase_if(children_, [](Child& c) {
          auto r = c.poll_exit();
          if (!r || r->has_value()) {
            // Only the leader is collected; the group it started lives on by design.
            (void)c.reap();
            return true;
          }
          return false;
        });
        for (auto& c : children_) fds.push_back({c.pidfd(), POLLIN, 0});
      }
      ::poll(fds.data(), fds.size(), 1000);
    }
  }

  std::mutex mutex_;
  std::vector<Child> children_;
  bool running_ = false;
};

}  // namespace

std::expected<pid_t, base::IoError> spawn_detached(SpawnOptions options) {
  for (const auto* m : {&options.stdin_mode, &options.stdout_mode, &options.stderr_mode}) {
    if (m->mode == StdioMode::Pipe) return std::unexpected(base::IoError::from_errno(EINVAL));
  }
  options.life = ChildLife::Independent;
  auto child = spawn(std::move(options));
  if (!child) return std::unexpected(child.error());
  pid_t pid = child->pid();
  Reaper::instance().adopt(*std::move(child));
  return pid;
}

}  // namespace platform::process
