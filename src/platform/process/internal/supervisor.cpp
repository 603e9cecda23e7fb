// The code of the helper's clones: it shares the program's memory, so it calls no library
// function and touches no thread-local state (errno included); each system call is made here.
// Built without sanitizers, coverage hooks, stack protector or builtins (src/platform/CMakeLists.txt),
// and a test checks that the object needs no symbol from elsewhere.
#include "platform/process/internal/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

#if !defined(__x86_64__)
#error "the helper's clones make their system calls for x86-64 only"
#endif

namespace platform::process::internal {
namespace {

inline long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  register long r9 __asm__("r9") = f;
  long ret;
  __asm__ volatile("syscall"
                   : "=a"(ret)
                   : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return ret;
}

template <class T>
inline long arg(T* p) {
  return reinterpret_cast<long>(p);
}

[[noreturn]] inline void exit_now(int code) {
  for (;;) sys(SYS_exit_group, code);
}

inline void close_fd(int fd) {
  if (fd >= 0) sys(SYS_close, fd);
}

}  // namespace
}  // namespace platform::process::internal

// clone(2) with a stack of the caller's choosing: the new process starts `fn(arg)` on it and
// exits with what it returns. Returns the child's id, or -errno.
extern "C" __attribute__((visibility("hidden"))) long ambrel_process_clone(unsigned long flags, void* stack_top,
                                                                           int* parent_tid, int (*fn)(void*),
                                                                           void* arg);
__asm__(
    ".pushsection .text\n"
    ".p2align 4\n"
    ".hidden ambrel_process_clone\n"
    ".type ambrel_process_clone,@function\n"
    "ambrel_process_clone:\n"
    "  and $-16, %rsi\n"
    "  sub $16, %rsi\n"
    "  mov %rcx, 8(%rsi)\n"  // fn and arg wait on the new stack
    "  mov %r8, (%rsi)\n"
    "  xor %r10d, %r10d\n"  // no child tid
    "  xor %r8d, %r8d\n"    // no thread pointer
    "  mov $56, %eax\n"     // SYS_clone (flags, stack, parent tid, child tid, tls)
    "  syscall\n"
    "  test %rax, %rax\n"
    "  jnz 1f\n"
    "  xor %ebp, %ebp\n"
    "  pop %rdi\n"
    "  pop %rax\n"
    "  call *%rax\n"
    "  mov %eax, %edi\n"
    "  mov $60, %eax\n"  // SYS_exit
    "  syscall\n"
    "  hlt\n"
    "1:\n"
    "  ret\n"
    ".size ambrel_process_clone, .-ambrel_process_clone\n"
    ".popsection\n");

namespace platform::process::internal {
namespace {

constexpr int kExecFdSlot = 3;
constexpr std::uint64_t kNoSignals = 0;

// The kernel's sigaction, for resetting dispositions.
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  std::uint64_t mask;
};

void default_dispositions() {
  const KernelSigaction dfl{nullptr, 0, nullptr, 0};
  for (int sig = 1; sig <= 64; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) sys(SYS_rt_sigaction, sig, arg(&dfl), 0, sizeof(std::uint64_t));
}

long open_stream(const char* path, int stream) {
  const long fd = sys(SYS_openat, AT_FDCWD, arg(path), O_RDWR);
  if (fd < 0) return fd;
  if (fd != stream) {
    const long moved = sys(SYS_dup2, fd, stream);
    sys(SYS_close, fd);
    if (moved < 0) return moved;
  }
  return 0;
}

// Writes `size` bytes to the file at `path` in one write, as the identity maps need them.
long write_text(const char* path, const char* text, std::size_t size) {
  const long fd = sys(SYS_openat, AT_FDCWD, arg(path), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return fd;
  const long n = sys(SYS_write, fd, arg(text), static_cast<long>(size));
  sys(SYS_close, fd);
  if (n < 0) return n;
  return n == static_cast<long>(size) ? 0 : -EIO;
}

// Notes the step that failed and goes back to cwd_fd, where an unpinned start works. A user
// namespace without its identity maps cannot be left, and a program there runs as the overflow
// user, as whose every file shows: that start fails, and spawn() makes it again unpinned.
long failed_pin(ChildPlan* p, int step, long rc) {
  p->pin_step = step;
  p->pin_err = static_cast<int>(-rc);
  if (step == kPinIds) return rc;
  return sys(SYS_fchdir, p->cwd_fd);
}

// A mount namespace of this child's own, whose mounts reach no other namespace.
long own_mounts(ChildPlan* p, int& step) {
  step = kPinUnshare;
  long rc = sys(SYS_unshare, CLONE_NEWNS);
  if (rc == -EPERM) {
    // No right over mounts here: a user namespace of its own gives it, until the exec, and maps
    // only this user and group (to themselves).
    if ((rc = sys(SYS_unshare, CLONE_NEWUSER | CLONE_NEWNS)) < 0) return rc;
    step = kPinIds;
    rc = write_text("/proc/self/setgroups", "deny", 4);
    if (rc < 0 && rc != -ENOENT) return rc;
    if ((rc = write_text("/proc/self/uid_map", p->uid_map, p->uid_map_size)) < 0) return rc;
    if ((rc = write_text("/proc/self/gid_map", p->gid_map, p->gid_map_size)) < 0) return rc;
  } else if (rc < 0) {
    return rc;
  }
  // A copy of the mounts keeps their shared propagation: what is mounted here would show there.
  step = kPinPrivate;
  return sys(SYS_mount, 0, arg("/"), 0, MS_REC | MS_PRIVATE, 0);
}

// Binds the tree onto the mount point in a mount namespace of this child's own and enters the
// folder there: a rename outside this namespace moves nothing that path shows. A step that fails
// leaves the child in cwd_fd, as an unpinned start (the step and its error are noted); a folder at
// the mount point other than cwd_fd's fails the start, since the tree was swapped meanwhile.
long pin_folder(ChildPlan* p) {
  // The working folder moves into the new namespace with it; a descriptor opened before stays in
  // the old one, where nothing can be bound from. So the tree is entered first.
  long rc = sys(SYS_fchdir, p->pin_tree);
  if (rc < 0) return failed_pin(p, kPinBind, rc);
  int step = kPinUnshare;
  if ((rc = own_mounts(p, step)) < 0) return failed_pin(p, step, rc);
  // "." is the tree as its descriptor names it; mounts below it come along.
  if ((rc = sys(SYS_mount, arg("."), arg(p->pin_at), 0, MS_BIND | MS_REC, 0)) < 0) return failed_pin(p, kPinBind, rc);
  if ((rc = sys(SYS_chdir, arg(p->pin_cwd))) < 0) return failed_pin(p, kPinEnter, rc);
  struct stat here, wanted;
  if ((rc = sys(SYS_newfstatat, AT_FDCWD, arg("."), arg(&here), 0)) < 0) return rc;
  if ((rc = sys(SYS_fstat, p->cwd_fd, arg(&wanted))) < 0) return rc;
  return here.st_dev == wanted.st_dev && here.st_ino == wanted.st_ino ? 0 : -ESTALE;
}

// The steps between the clone and the exec; -errno of the step that failed.
long set_up_and_exec(ChildPlan* p) {
  long rc;
  int tty_stream = -1;
  int null_stream = -1;
  if (p->reset_signals) default_dispositions();
  if ((rc = sys(SYS_setsid)) < 0) return rc;
  if (p->cwd_fd >= 0 && (rc = sys(SYS_fchdir, p->cwd_fd)) < 0) return rc;
  if (p->pin_at && (rc = pin_folder(p)) < 0) return rc;
  for (int i = 0; i < 3; ++i) {
    switch (p->modes[i]) {
      case Stream::Null:
        // A later stream is set after an earlier one's: the first null stream stays one.
        if (null_stream >= 0) {
          if ((rc = sys(SYS_dup2, null_stream, i)) < 0) return rc;
          break;
        }
        if ((rc = open_stream("/dev/null", i)) < 0) return rc;
        null_stream = i;
        break;
      case Stream::Pipe:
      case Stream::Descriptor:
        // dup2 onto itself would keep FD_CLOEXEC.
        rc = p->sources[i] == i ? sys(SYS_fcntl, i, F_SETFD, 0) : sys(SYS_dup2, p->sources[i], i);
        if (rc < 0) return rc;
        break;
      case Stream::Tty:
        if (tty_stream >= 0) {
          if ((rc = sys(SYS_dup2, tty_stream, i)) < 0) return rc;
          break;
        }
        // Opened without O_NOCTTY by a session leader that has no terminal: it becomes the
        // controlling terminal, and the child's group its foreground group.
        if ((rc = open_stream(p->tty, i)) < 0) return rc;
        {
          const int group = static_cast<int>(sys(SYS_getpid));
          if ((rc = sys(SYS_ioctl, i, TIOCSPGRP, arg(&group))) < 0) return rc;
        }
        tty_stream = i;
        break;
      case Stream::Inherit: break;
    }
  }
  if (p->exec_fd >= 0) {
    rc = p->exec_fd == kExecFdSlot ? sys(SYS_fcntl, kExecFdSlot, F_SETFD, 0) : sys(SYS_dup2, p->exec_fd, kExecFdSlot);
    if (rc < 0) return rc;
  }
  // Nothing of the parent's leaks into the child, whatever another thread opened without O_CLOEXEC.
  if ((rc = sys(SYS_close_range, p->close_from, ~0U, 0)) < 0) return rc;
  if (p->cwd && (rc = sys(SYS_chdir, arg(p->cwd))) < 0) return rc;
  if (p->end_with_parent) {
    if ((rc = sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL)) < 0) return rc;
    // The parent may have died before the request: then nobody waits for this child.
    if (sys(SYS_getppid) != p->parent) exit_now(127);
  }
  if ((rc = sys(SYS_rt_sigprocmask, SIG_SETMASK, arg(&kNoSignals), 0, sizeof kNoSignals)) < 0) return rc;
  // As the PATH search of posix_spawnp: a place that cannot be searched or holds no such
  // program is passed over; EACCES is told when no place had the program.
  bool denied = false;
  for (std::size_t i = 0; i < p->candidate_count; ++i) {
    rc = sys(SYS_execve, arg(p->candidates[i]), arg(p->argv), arg(p->envp));
    if (rc == -EACCES) {
      denied = true;
    } else if (rc != -ENOENT && rc != -ENOTDIR && rc != -ESTALE && rc != -ENODEV && rc != -ETIMEDOUT) {
      return rc;
    }
  }
  return denied ? -EACCES : -ENOENT;
}

// ---- the supervisor

constexpr std::int64_t kTeardownKillMs = 10'000;
constexpr std::int64_t kLongestRoundMs = 500;
// A walk of the tree signals at most this many processes (each needs a descriptor for the walk).
constexpr int kWalkLimit = 256;

enum class Child { Running, Exited, Reaped };

struct Tree {
  int socket = -1;
  int signals = -1;
  pid_t self = 0;
  pid_t parent = 0;
  pid_t child = 0;
  int child_fd = -1;
  Child state = Child::Running;
  bool closing = false;
};

std::int64_t now_ms() {
  timespec ts{};
  sys(SYS_clock_gettime, CLOCK_MONOTONIC, arg(&ts));
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

void zero(void* p, std::size_t n) {
  auto* b = static_cast<volatile unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) b[i] = 0;
}

bool send(Tree& t, std::int32_t kind, std::int32_t a = 0, std::int32_t b = 0) {
  Message m;
  m.kind = kind;
  m.a = a;
  m.b = b;
  for (;;) {
    const long n = sys(SYS_sendto, t.socket, arg(&m), sizeof m, MSG_NOSIGNAL, 0, 0);
    if (n == sizeof m) return true;
    if (n != -EINTR) break;
  }
  t.closing = true;  // the program is gone
  return false;
}

bool exited(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  const timespec none{};
  return sys(SYS_ppoll, arg(&p), 1, arg(&none), 0, 8) != 0;
}

void tell_exit(Tree& t, const siginfo_t& info) {
  t.state = Child::Exited;
  send(t, kExited, info.si_code, info.si_status);
}

// Tells the program once that the real child has exited; it stays unreaped, so its id keeps
// naming its group.
void note_exit(Tree& t) {
  if (t.state != Child::Running) return;
  siginfo_t info;
  zero(&info, sizeof info);
  if (sys(SYS_waitid, P_PIDFD, t.child_fd, arg(&info), WEXITED | WNOHANG | WNOWAIT | __WALL, 0) != 0 ||
      info.si_pid == 0)
    return;
  tell_exit(t, info);
}

void reap_child(Tree& t) {
  note_exit(t);
  if (t.state != Child::Exited) return;
  siginfo_t info;
  zero(&info, sizeof info);
  sys(SYS_waitid, P_PIDFD, t.child_fd, arg(&info), WEXITED | __WALL, 0);
  close_fd(t.child_fd);
  t.child_fd = -1;
  t.state = Child::Reaped;
}

// Collects what of the tree has ended. While the real child is an unreaped zombie every wait
// for any child finds it first, so the others wait for its reap.
void collect(Tree& t) {
  for (;;) {
    siginfo_t info;
    zero(&info, sizeof info);
    if (sys(SYS_waitid, P_ALL, 0, arg(&info), WEXITED | WNOHANG | WNOWAIT | __WALL, 0) != 0 || info.si_pid == 0) return;
    if (t.state != Child::Reaped && info.si_pid == t.child) {
      if (t.state == Child::Running) tell_exit(t, info);
      return;
    }
    sys(SYS_waitid, P_PID, info.si_pid, arg(&info), WEXITED | WNOHANG | __WALL, 0);
  }
}

// Once the real child is reaped: whether nothing of the tree is left. Every orphan below comes
// back to this process, so it is the parent of whatever lives on.
bool no_children(Tree& t) {
  for (;;) {
    collect(t);
    siginfo_t info;
    zero(&info, sizeof info);
    if (sys(SYS_waitid, P_ALL, 0, arg(&info), WEXITED | WNOHANG | WNOWAIT | __WALL, 0) != 0) return true;
    if (info.si_pid == 0) return false;  // else one more ended meanwhile
  }
}

// Whether the whole tree has ended; collects the real child on the way.
bool settled(Tree& t) {
  reap_child(t);
  return t.state == Child::Reaped && no_children(t);
}

void take_signals(Tree& t) {
  signalfd_siginfo info;
  while (sys(SYS_read, t.signals, arg(&info), sizeof info) == sizeof info) {
    // The parent-death signal also comes as the starting thread of the program ends, and anyone
    // may send SIGTERM: only a program that is gone (this process has a new parent) ends the tree.
    if (info.ssi_signo == SIGTERM && sys(SYS_getppid) != t.parent) t.closing = true;
  }
}

// Waits for a change in the tree (a child's end, the real child's exit) or for `until`
// (< 0: no limit).
void wait_change(Tree& t, std::int64_t until) {
  pollfd fds[2] = {{t.signals, POLLIN, 0}, {t.child_fd, POLLIN, 0}};
  const long n = t.state == Child::Running ? 2 : 1;
  if (until < 0) {
    sys(SYS_ppoll, arg(fds), n, 0, 0, 8);
  } else {
    const std::int64_t left = until - now_ms();
    if (left > 0) {
      const timespec ts{static_cast<time_t>(left / 1000), static_cast<long>((left % 1000) * 1'000'000)};
      sys(SYS_ppoll, arg(fds), n, arg(&ts), 0, 8);
    }
  }
  take_signals(t);
  note_exit(t);
}

// ---- walking the tree through /proc

struct Place {
  char state = 0;
  pid_t parent = 0;
  pid_t group = 0;
};

// The decimal number at buf[i] (i moves past it and the space after it); -1 when there is none.
long number_at(const char* buf, long got, long& i) {
  long value = 0;
  bool digits = false;
  for (; i < got && buf[i] >= '0' && buf[i] <= '9'; ++i) {
    value = value * 10 + (buf[i] - '0');
    digits = true;
  }
  if (i < got && buf[i] == ' ') ++i;
  return digits ? value : -1;
}

int to_text(char* out, long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return n;
}

// State, parent and group from /proc/<pid>/stat; false when it cannot be read.
bool read_place(int proc, pid_t pid, Place& place) {
  char path[40];
  int n = to_text(path, pid);
  const char tail[] = "/stat";
  for (char c : tail) path[n++] = c;
  const long fd = sys(SYS_openat, proc, arg(path), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  long got;
  while ((got = sys(SYS_read, fd, arg(buf), sizeof buf - 1)) == -EINTR) {}
  sys(SYS_close, fd);
  if (got <= 0) return false;
  // "pid (comm) state ppid …": the name may hold any byte, so the fields start after its last ')'.
  long close = -1;
  for (long i = 0; i < got; ++i)
    if (buf[i] == ')') close = i;
  long i = close + 1;
  if (close < 0 || i + 2 >= got) return false;
  place.state = buf[i + 1];
  i += 3;
  const long parent = number_at(buf, got, i);
  const long group = number_at(buf, got, i);
  place.parent = static_cast<pid_t>(parent);
  place.group = static_cast<pid_t>(group);
  return parent >= 0 && group >= 0;
}

bool is_gone(const Place& place) { return place.state == 'Z' || place.state == 'X'; }

struct Member {
  pid_t pid;
  int fd;  // -1 for this process itself
};

int index_of(const Member* members, int count, pid_t pid) {
  for (int i = 0; i < count; ++i)
    if (members[i].pid == pid) return i;
  return -1;
}

struct DirEntry {
  std::uint64_t ino;
  std::int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

// Calls visit(pid) for every process in /proc; false when /proc cannot be read.
template <class F>
bool each_process(int proc, F&& visit) {
  alignas(8) char buf[4096];
  if (sys(SYS_lseek, proc, 0, SEEK_SET) < 0) return false;
  for (;;) {
    const long n = sys(SYS_getdents64, proc, arg(buf), sizeof buf);
    if (n <= 0) return n == 0;
    for (long at = 0; at < n;) {
      const auto* e = reinterpret_cast<const DirEntry*>(buf + at);
      at += e->reclen;
      long pid = 0;
      const char* c = e->name;
      for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      if (*c == '\0' && pid > 0) visit(static_cast<pid_t>(pid));
    }
  }
}

// Calls visit(pid) for every child of `pid` (of each of its threads) its /proc entry names; false
// when that entry cannot be read (the process is gone, or the kernel lists no children).
template <class F>
bool each_child(int proc, pid_t pid, F&& visit) {
  char path[40];
  int n = to_text(path, pid);
  for (char c : "/task") path[n++] = c;
  const long tasks = sys(SYS_openat, proc, arg(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tasks < 0) return false;
  bool listed = false;
  each_process(static_cast<int>(tasks), [&](pid_t task) {
    char name[40];
    int m = to_text(name, task);
    for (char c : "/children") name[m++] = c;
    const long fd = sys(SYS_openat, tasks, arg(name), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    listed = true;
    // "pid pid …": a number may be split between two reads.
    char buf[512];
    long value = 0;
    bool digits = false;
    for (;;) {
      const long got = sys(SYS_read, fd, arg(buf), sizeof buf);
      if (got == -EINTR) continue;
      if (got <= 0) break;
      for (long i = 0; i < got; ++i) {
        if (buf[i] >= '0' && buf[i] <= '9') {
          value = value * 10 + (buf[i] - '0');
          digits = true;
        } else if (digits) {
          visit(static_cast<pid_t>(value));
          value = 0;
          digits = false;
        }
      }
    }
    if (digits) visit(static_cast<pid_t>(value));
    sys(SYS_close, fd);
  });
  sys(SYS_close, tasks);
  return listed;
}

// Calls found(pidfd, place) for every live process below this one other than the real child,
// each named by a pidfd that was opened before the process was checked to be in the tree: its
// parent, read after the open, is this process or a process of the tree that is still alive
// (so the parent's id still named that process when it was read). The tree is walked down from
// this process through the children each entry of /proc lists, so its cost is the tree's; a
// kernel that lists none has all of /proc looked through instead.
template <class F>
void walk(Tree& t, F&& found) {
  const long proc = sys(SYS_openat, AT_FDCWD, arg("/proc"), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return;
  Member members[kWalkLimit];
  int count = 0;
  members[count++] = {t.self, -1};
  if (t.state != Child::Reaped) members[count++] = {t.child, t.child_fd};
  const int own = count;
  bool added = false;
  const auto consider = [&](pid_t pid) {
    if (count == kWalkLimit || index_of(members, count, pid) >= 0) return;
    Place place;
    if (!read_place(static_cast<int>(proc), pid, place) || is_gone(place)) return;
    const int parent = index_of(members, count, place.parent);
    if (parent < 0) return;
    const long fd = sys(SYS_pidfd_open, pid, 0);
    if (fd < 0) return;
    Place again;
    const bool ours = read_place(static_cast<int>(proc), pid, again) && !is_gone(again) &&
                      again.parent == place.parent && (members[parent].fd < 0 || !exited(members[parent].fd));
    if (!ours) {
      sys(SYS_close, fd);
      return;
    }
    members[count++] = {pid, static_cast<int>(fd)};
    added = true;
    found(static_cast<int>(fd), again);
  };
  // An orphan comes back to this process while the walk goes on, and children usually have
  // higher ids than their parents: a pass finds what an earlier pass could not place yet.
  bool listed = true;
  for (int pass = 0; pass < 8; ++pass) {
    added = false;
    if (listed) {
      // Members found on the way are walked in the same pass.
      for (int i = 0; i < count; ++i) {
        const bool read = each_child(static_cast<int>(proc), members[i].pid, consider);
        if (i == 0 && !read) {
          listed = false;
          break;
        }
      }
    }
    if (!listed) each_process(static_cast<int>(proc), consider);
    if (!added) break;
  }
  for (int i = own; i < count; ++i) sys(SYS_close, members[i].fd);
  sys(SYS_close, proc);
}

long signal_tree(Tree& t, int sig, int then) {
  long group = 0;
  if (t.state != Child::Reaped) {
    // Unreaped, the real child's id still names its group.
    group = sys(SYS_kill, -t.child, sig);
    if (then) sys(SYS_kill, -t.child, then);
  }
  walk(t, [&](int fd, const Place& place) {
    if (t.state != Child::Reaped && place.group == t.child) return;  // reached through the group
    sys(SYS_pidfd_send_signal, fd, sig, 0, 0);
    if (then) sys(SYS_pidfd_send_signal, fd, then, 0, 0);
  });
  return group;
}

// While the real child is an unreaped zombie (waits for any child find it first), whether
// another child of this process lives.
bool other_child_alive(Tree& t) {
  const long proc = sys(SYS_openat, AT_FDCWD, arg("/proc"), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return true;
  bool alive = false;
  const auto consider = [&](pid_t pid) {
    Place place;
    if (!alive && pid != t.child && read_place(static_cast<int>(proc), pid, place) && place.parent == t.self &&
        !is_gone(place))
      alive = true;
  };
  if (!each_child(static_cast<int>(proc), t.self, consider)) each_process(static_cast<int>(proc), consider);
  sys(SYS_close, proc);
  return alive;
}

bool tree_alive(Tree& t) {
  note_exit(t);
  if (t.state == Child::Running) return true;
  if (t.state == Child::Exited) return other_child_alive(t);
  return !no_children(t);
}

// `first` and SIGCONT to the whole tree, which has `grace_ms` to end, then SIGKILL rounds for at
// most `kill_ms`; whether the tree ended.
bool end_tree(Tree& t, int first, std::int64_t grace_ms, std::int64_t kill_ms) {
  if (first != SIGKILL && !settled(t)) {
    const std::int64_t until = now_ms() + grace_ms;
    signal_tree(t, first, SIGCONT);
    while (!settled(t) && now_ms() < until) wait_change(t, until);
  }
  const std::int64_t until = now_ms() + kill_ms;
  std::int64_t step = 10;
  for (int round = 0;; ++round) {
    if (settled(t)) return true;
    if (t.state != Child::Reaped) sys(SYS_kill, -t.child, SIGKILL);
    // Once the real child is gone what is left hangs below this process; a child that dies at
    // once from the group's kill leaves nothing to walk for.
    if (round > 0 || t.state == Child::Reaped) signal_tree(t, SIGKILL, 0);
    const std::int64_t now = now_ms();
    if (now >= until) return settled(t);
    wait_change(t, now + step < until ? now + step : until);
    step = step * 2 < kLongestRoundMs ? step * 2 : kLongestRoundMs;
  }
}

void handle(Tree& t, const Message& m) {
  switch (m.kind) {
    case kReap:
      reap_child(t);
      // Nothing more can join an empty tree, and the program asks nothing of a reaped child.
      if (t.state == Child::Reaped && no_children(t)) exit_now(0);
      return;
    case kQuery: send(t, tree_alive(t) ? kAlive : kEmpty); return;
    case kSignal: {
      const long group = signal_tree(t, m.a, 0);
      send(t, kSignalled, group < 0 ? static_cast<std::int32_t>(-group) : 0);
      return;
    }
    case kEnd: send(t, end_tree(t, m.a, m.b, m.c) ? kEmpty : kAlive); return;
    default: return;
  }
}

// Keeps only `a` and `b` open.
void close_all_but(int a, int b) {
  const int low = a < b ? a : b;
  const int high = a < b ? b : a;
  if (low > 0) sys(SYS_close_range, 0, low - 1, 0);
  if (high > low + 1) sys(SYS_close_range, low + 1, high - 1, 0);
  sys(SYS_close_range, high + 1, ~0U, 0);
}

[[noreturn]] void fail_start(Tree& t, long err) {
  send(t, kFailed, static_cast<std::int32_t>(err));
  exit_now(127);
}

}  // namespace

int child_main(void* plan) {
  auto* p = static_cast<ChildPlan*>(plan);
  const long rc = set_up_and_exec(p);
  p->err = rc < 0 ? static_cast<int>(-rc) : EINVAL;
  exit_now(127);
}

int detach_main(void* arg_plan) {
  auto* plan = static_cast<DetachPlan*>(arg_plan);
  const long rc =
      ambrel_process_clone(CLONE_VM | CLONE_VFORK | SIGCHLD, plan->child_stack, nullptr, child_main, &plan->child);
  if (rc < 0) {
    plan->child.err = static_cast<int>(-rc);
  } else {
    plan->pid = static_cast<pid_t>(rc);
  }
  exit_now(0);
}

int supervisor_main(void* arg_plan) {
  auto* plan = static_cast<SupervisorPlan*>(arg_plan);
  Tree t;
  t.socket = plan->socket;
  t.parent = plan->parent;
  t.self = static_cast<pid_t>(sys(SYS_getpid));
  // Every signal stays blocked here (they were blocked for the clone); the two this
  // process acts on come through a descriptor. An ignored SIGCHLD would let the kernel collect
  // the tree behind its back.
  const KernelSigaction dfl{nullptr, 0, nullptr, 0};
  sys(SYS_rt_sigaction, SIGCHLD, arg(&dfl), 0, sizeof(std::uint64_t));
  long rc = sys(SYS_prctl, PR_SET_PDEATHSIG, SIGTERM);
  if (rc < 0) fail_start(t, -rc);
  // The program may have died before the request: nobody reads the answer then.
  if (sys(SYS_getppid) != t.parent) exit_now(0);
  if ((rc = sys(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1)) < 0) fail_start(t, -rc);
  sys(SYS_prctl, PR_SET_NAME, arg("supervisor"));

  plan->child.end_with_parent = true;
  plan->child.parent = t.self;
  int child_fd = -1;
  rc = ambrel_process_clone(CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, plan->child_stack, &child_fd, child_main,
                            &plan->child);
  if (rc < 0) fail_start(t, -rc);
  t.child = static_cast<pid_t>(rc);
  t.child_fd = child_fd;
  if (plan->child.err != 0) {
    const int err = plan->child.err;
    siginfo_t info;
    zero(&info, sizeof info);
    sys(SYS_waitid, P_PIDFD, t.child_fd, arg(&info), WEXITED | __WALL, 0);
    fail_start(t, err);
  }
  // None of the child's streams, nor anything else of the program's, stays open here.
  close_all_but(t.socket, t.child_fd);
  const std::uint64_t watched = (std::uint64_t{1} << (SIGCHLD - 1)) | (std::uint64_t{1} << (SIGTERM - 1));
  rc = sys(SYS_signalfd4, -1, arg(&watched), sizeof watched, SFD_CLOEXEC | SFD_NONBLOCK);
  if (rc < 0) {
    sys(SYS_kill, -t.child, SIGKILL);
    siginfo_t info;
    zero(&info, sizeof info);
    sys(SYS_waitid, P_PIDFD, t.child_fd, arg(&info), WEXITED | __WALL, 0);
    fail_start(t, -rc);
  }
  t.signals = static_cast<int>(rc);
  // From here on the plan is the program's to free.
  send(t, kStarted, t.child);

  while (!t.closing) {
    pollfd fds[3] = {{t.socket, POLLIN, 0}, {t.signals, POLLIN, 0}, {t.child_fd, POLLIN, 0}};
    sys(SYS_ppoll, arg(fds), t.state == Child::Running ? 3 : 2, 0, 0, 8);
    if (fds[1].revents != 0) take_signals(t);
    // The real child's exit is found here too (its pidfd turned readable, or its SIGCHLD came).
    collect(t);
    if (fds[0].revents != 0) {
      Message m;
      const long n = sys(SYS_recvfrom, t.socket, arg(&m), sizeof m, MSG_DONTWAIT, 0, 0);
      if (n == sizeof m) {
        handle(t, m);
      } else if (n != -EAGAIN && n != -EINTR) {
        t.closing = true;  // the program closed its end, or died
      }
    }
  }
  if (!end_tree(t, SIGKILL, 0, kTeardownKillMs)) {
    // What is left is stuck in the kernel with SIGKILL pending: it is collected as it goes.
    while (!settled(t)) wait_change(t, -1);
  }
  exit_now(0);
}

}  // namespace platform::process::internal
