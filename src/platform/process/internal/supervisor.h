#pragma once
// What runs in the spawning helper's own processes between a clone and an exec, and the
// supervisor that stands between the program and every child tree that ends with it.
//
// Both run in clones that share this process's memory (no page table is copied), so their code
// calls nothing: no library function, no lazily bound symbol, no sanitizer hook, no errno; only
// system calls made here (supervisor.cpp is built without instrumentation). What they read is
// prepared by the caller, who keeps it alive until the clone has told it how the start went.
//
// The supervisor is a child of the program. Its parent-death signal (SIGTERM) comes when the
// thread that started it ends, which may be long before the program does: it acts on it only
// once its parent is no longer the program. It makes itself the subreaper of everything below it, starts the real
// child, which leads a session of its own and dies with the supervisor, and keeps the real child unreaped until the
// program has its status, so the child's id names its group until then. Orphans of the tree, also those that made
// sessions of their own or forked twice, come back to it; when the program closes its end of the control socket, or
// dies, it ends everything below it and exits.
//
// Control socket: SOCK_SEQPACKET, one Message per packet, a request answered before the next is
// read. The supervisor sends kStarted or kFailed first, then kExited once when the real child
// has exited (whatever is asked meanwhile), and one answer per request.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace platform::process::internal {

enum class Stream : int { Null, Pipe, Descriptor, Inherit, Tty };

// Everything the child does between the clone and the exec, prepared by the caller. It leaves
// the errno of a failed step in `err`.
struct ChildPlan {
  Stream modes[3] = {};
  int sources[3] = {-1, -1, -1};  // Pipe and Descriptor streams
  const char* tty = nullptr;
  int exec_fd = -1;
  int close_from = 3;
  const char* cwd = nullptr;
  int cwd_fd = -1;  // changed into instead of `cwd`, before the streams may reuse its number
  // A pinned start (SpawnOptions::pin): the tree bound onto `pin_at` in a mount namespace of the
  // child's own, the folder entered there (pin_at or pin_at/below), and the lines of this user's
  // identity maps for a user namespace of its own. A step that fails leaves the child in
  // cwd_fd and tells `pin_step` (one of the kPin steps below) and `pin_err`; a failed identity map
  // fails the start instead (spawn() starts it again unpinned).
  int pin_tree = -1;
  const char* pin_at = nullptr;
  const char* pin_cwd = nullptr;
  const char* uid_map = nullptr;
  std::size_t uid_map_size = 0;
  const char* gid_map = nullptr;
  std::size_t gid_map_size = 0;
  int pin_step = 0;
  int pin_err = 0;
  // The program's path, or for a bare name each place of the PATH in turn.
  const char* const* candidates = nullptr;
  std::size_t candidate_count = 0;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // Dispositions a parent may have set (an ignored signal stays ignored across an exec).
  bool reset_signals = true;
  // SIGKILL when the thread that started the child ends; `parent` is that thread's process.
  bool end_with_parent = false;
  pid_t parent = 0;
  int err = 0;
};

// The step of a pinned start that failed (ChildPlan::pin_step); 0 when none did.
inline constexpr int kPinUnshare = 1;  // no namespace could be made
inline constexpr int kPinIds = 2;      // the user namespace's identity maps
inline constexpr int kPinPrivate = 3;  // making the mounts private
inline constexpr int kPinBind = 4;     // the bind of the tree
inline constexpr int kPinEnter = 5;    // changing into the folder at the mount point

struct SupervisorPlan {
  ChildPlan child;
  int socket = -1;              // the supervisor's end of the control socket
  pid_t parent = 0;             // the program
  char* child_stack = nullptr;  // top of the real child's stack (used until its exec)
};

// A launch nobody waits for: a go-between starts it and exits, so the launch is never this
// program's child.
struct DetachPlan {
  ChildPlan child;
  char* child_stack = nullptr;
  pid_t pid = 0;  // the launch's id, once started
};

// Where the stacks of a supervisor (or go-between) and its child are carved from: one mapping, a guard
// page below each.
inline constexpr std::size_t kGuardBytes = 4096;
inline constexpr std::size_t kChildStackBytes = 32 * 1024;
inline constexpr std::size_t kSupervisorStackBytes = 96 * 1024;
inline constexpr std::size_t kSupervisorRegionBytes =
    kGuardBytes + kChildStackBytes + kGuardBytes + kSupervisorStackBytes;

struct Message {
  std::int32_t kind = 0;
  std::int32_t a = 0;
  std::int32_t b = 0;
  std::int32_t c = 0;
};

// Supervisor to program.
inline constexpr std::int32_t kStarted = 'P';  // a: the real child's id
inline constexpr std::int32_t kFailed = 'F';   // a: errno of the failed start
inline constexpr std::int32_t kExited = 'X';   // a: si_code (CLD_*), b: si_status
inline constexpr std::int32_t kEmpty = 'E';    // nothing of the tree is alive
inline constexpr std::int32_t kAlive = 'A';    // something of the tree is alive
inline constexpr std::int32_t kSignalled = 's';
// Program to supervisor.
inline constexpr std::int32_t kReap = 'R';    // collect the exited real child; no answer
inline constexpr std::int32_t kQuery = '?';   // kEmpty or kAlive
inline constexpr std::int32_t kSignal = '!';  // a: signal to every process of the tree; kSignalled
// a: first signal (with SIGCONT), b: milliseconds the tree has to end before SIGKILL, c:
// milliseconds of SIGKILL rounds at most; the real child is collected on the way; kEmpty or
// kAlive when what is left would not die.
inline constexpr std::int32_t kEnd = 'T';

// Runs in a clone that shares this memory until it execs (CLONE_VM | CLONE_VFORK): sets the
// child up as `plan` (a ChildPlan) says and execs it; on failure sets plan->err and exits 127.
[[gnu::visibility("hidden")]] int child_main(void* plan);

// The supervisor's body, in a clone sharing this memory (CLONE_VM, not CLONE_VFORK) with the
// stack carved from its region; `plan` is a SupervisorPlan. Never returns.
[[gnu::visibility("hidden")]] int supervisor_main(void* plan);

// The go-between of a detached launch, in a clone that shares this memory (CLONE_VM |
// CLONE_VFORK): starts the launch, waits for its exec and exits; `plan` is a DetachPlan.
[[gnu::visibility("hidden")]] int detach_main(void* plan);

}  // namespace platform::process::internal
