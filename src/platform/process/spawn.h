#pragma once
// The program's one way to start a child process. Every child is started as posix_spawn does
// (a clone sharing memory until the exec) as the leader of a new session (process group id = its pid, so a whole group
// can be killed; no controlling terminal unless a pty is asked for, so nothing can prompt), with the signal mask
// cleared and every signal disposition reset to default (SIGPIPE ignored here is not ignored there), every descriptor
// above 2 closed in the child, the working folder set inside the child, and an explicit environment vector (nothing
// calls setenv once threads run). A pidfd is opened at once, so waits and signals never name a recycled pid.
//
// A child that ends with the program is contained with everything it starts: a supervisor
// process stands between the program and the child (a clone of this process that execs
// nothing, see internal/supervisor.h). It is the subreaper of the child's tree, so what leaves
// the child's session, forks twice or is orphaned stays below it; when the child's handle goes,
// when the program exits and when the program is killed, it ends the whole tree. The child
// itself still dies with the supervisor. An independent child is not contained.
//
// Modes: stdio per stream (null device, a new pipe, a descriptor of the caller, or inherited);
// a pty slave as the controlling terminal (terminal tabs); exec of an already opened program
// file; a working folder pinned in a mount namespace of the child's own (FolderPin); detached
// launches that nobody here waits for.
//
// Thread-safety: spawn() and spawn_detached() are safe from any thread. A Child is not
// synchronised: its owner guards it with one lock that covers polling, signalling and reaping,
// which is what keeps a group signal from reaching a reused id.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/io_error.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace platform::process {

// An owned file descriptor (the program's one owner type); always O_CLOEXEC when made by this
// facility.
using Fd = base::UniqueFd;

// A child's environment as an ordered list of NAME=value entries. Names are unique.
class Environment {
 public:
  Environment() = default;
  // A copy of this process's environment as it is now.
  [[nodiscard]] static Environment inherit();

  void set(std::string_view name, std::string_view value);  // replaces or appends
  void unset(std::string_view name);
  [[nodiscard]] std::optional<std::string> get(std::string_view name) const;
  [[nodiscard]] const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
};

enum class StdioMode {
  Null,        // /dev/null (read-write)
  Pipe,        // a new pipe; the parent's end is handed out by Child::take_stdin/out/err
  Descriptor,  // dup2 of a descriptor the caller keeps owning (fd in Stdio)
  Inherit,     // this process's own stream
  Tty,         // the controlling_tty slave (terminal tabs)
};

struct Stdio {
  StdioMode mode = StdioMode::Null;
  int fd = -1;  // for StdioMode::Descriptor only

  static Stdio null() { return {StdioMode::Null, -1}; }
  static Stdio pipe() { return {StdioMode::Pipe, -1}; }
  static Stdio from_fd(int fd) { return {StdioMode::Descriptor, fd}; }
  static Stdio inherit() { return {StdioMode::Inherit, -1}; }
  static Stdio tty() { return {StdioMode::Tty, -1}; }
};

// A folder tree a child sees at a place that no one else can move: in a mount namespace of the
// child's own, `tree_fd` is bound onto `mount_point`, an empty folder of this user's that only this
// user may enter, and the child starts in `mount_point/below`, which must be the folder cwd_fd
// names. Where the program has no right over mounts, a user namespace of the child's own grants
// it until the exec and maps only this user and group, to themselves (others' files show as the
// overflow user there). A rename or a link swapped in outside does not change what that path
// shows while the child runs; what lies below it is still reached by name.
struct FolderPin {
  int tree_fd = -1;                   // cwd_fd, or a folder above it
  std::filesystem::path mount_point;  // absolute
  std::filesystem::path below;        // relative; empty when the tree is the working folder
};

// Why a child that was to be pinned started in cwd_fd as an unpinned child does.
struct PinFailure {
  enum class Step {
    Unshare,  // no namespace could be made
    Ids,      // the user namespace's identity maps could not be written
    Private,  // the mounts could not be made private
    Bind,     // the tree could not be bound
    Enter,    // the folder at the mount point could not be entered
  };
  Step step = Step::Unshare;
  int error = 0;  // errno
};

enum class ChildLife {
  EndsWithProgram,  // contained: SIGKILL to its whole tree when this process ends, however it ends
  Independent,      // runs on (a launched application, the crash reporter)
};

struct SpawnOptions {
  // A path, or a bare name looked up on this process's PATH at spawn (so a missing program
  // fails with ENOENT). Ignored when exec_fd is set, except as the name in messages.
  std::string program;
  std::vector<std::string> args;     // argv[1..]
  std::optional<std::string> argv0;  // argv[0]; program when absent
  std::filesystem::path cwd;         // empty: this process's working folder
  // A folder descriptor the child changes into instead of `cwd` (which then only names it): a
  // folder opened confined cannot be swapped for a link between the check and the start.
  int cwd_fd = -1;
  // Needs cwd_fd. A pin that cannot be made starts the child unpinned (Child::pin_failure), in a
  // fresh child where a user namespace was left without its identity maps; a folder at the mount
  // point other than cwd_fd's fails the start (ESTALE).
  std::optional<FolderPin> pin;
  Environment env;  // the complete environment; nothing else is inherited
  Stdio stdin_mode = Stdio::null();
  Stdio stdout_mode = Stdio::null();
  Stdio stderr_mode = Stdio::null();
  // Terminal tabs: the path of a pty slave (e.g. "/dev/pts/4"). The child opens it after
  // setsid, so it becomes the controlling terminal and the child's group its foreground group;
  // streams of mode Tty go to it. Required when any stream is Tty.
  std::optional<std::filesystem::path> controlling_tty;
  // Exec an already opened program file (opened O_RDONLY, e.g. after its checksum was checked)
  // instead of looking the path up again. The child sees it as descriptor 3 while it runs
  // (/proc/self/fd/3), which scripts with a "#!" line need.
  int exec_fd = -1;
  ChildLife life = ChildLife::EndsWithProgram;
};

struct ExitStatus {
  std::optional<int> code;    // exited normally: 0..255
  std::optional<int> signal;  // ended by this signal
};

// A started child. It leads a session of its own: its id is the session's and its group's.
// Its exit status is known as soon as it has exited, whatever it left running. Its id cannot be
// reused while the child is unreaped, so the group and tree operations below reach only the
// child's own processes; each is a no-op once the child is reaped.
//
// The tree of a contained child is its session and everything that left it; that of an
// independent child is its session alone. What is left of a contained child's tree after the
// child ended lives on until the handle goes (or end_session_and_reap ends it). Destroying a
// child that is not reaped kills its whole tree and reaps it, so no child is ever left behind
// by a dropped handle.
class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] int pidfd() const { return pidfd_.get(); }
  [[nodiscard]] bool reaped() const { return reaped_; }
  // For a pinned start: why the child runs unpinned; nothing when it saw its tree pinned.
  [[nodiscard]] const std::optional<PinFailure>& pin_failure() const { return pin_failure_; }

  // The parent's ends of the pipes asked for; empty when that stream was not a pipe or was
  // already taken.
  [[nodiscard]] Fd take_stdin() { return std::move(stdin_); }
  [[nodiscard]] Fd take_stdout() { return std::move(stdout_); }
  [[nodiscard]] Fd take_stderr() { return std::move(stderr_); }

  // Whether the child has exited, without blocking and without reaping (WNOWAIT): the pid stays
  // taken, so the group can still be signalled safely until reap().
  [[nodiscard]] std::expected<std::optional<ExitStatus>, base::IoError> poll_exit();
  // Like poll_exit, but blocks on the pidfd up to `timeout` for the exit.
  [[nodiscard]] std::expected<std::optional<ExitStatus>, base::IoError> wait_exit(std::chrono::milliseconds timeout);
  // The ordinary non-blocking status query (waitpid, WNOHANG): collects the child when it has
  // exited, nothing while it runs. For when the pidfd question itself fails.
  [[nodiscard]] std::expected<std::optional<ExitStatus>, base::IoError> try_reap();
  // Blocks until the child has exited and collects it; afterwards nothing signals it again.
  // A second call gives the first status.
  [[nodiscard]] std::expected<ExitStatus, base::IoError> reap();

  // Sends sig to the child's whole process group; a no-op once reaped. Errors are the system's.
  base::Status signal_group(int sig);
  // Sends sig to the child alone through its pidfd; a no-op once reaped.
  base::Status signal_child(int sig);
  // Sends sig to every process of the child's tree: to its group at once, to the others one by
  // one, each through a pidfd opened before it is checked to be in the tree. The error is the
  // group signal's.
  base::Status signal_session(int sig);
  // Whether a process of the child's tree, the child included, has not exited yet (a zombie
  // counts as gone). False once reaped.
  [[nodiscard]] bool session_alive();
  // Ends the child's whole tree, then reaps the child. When nothing but the exited child is
  // left it is reaped at once. Otherwise `first` and SIGCONT (a stopped process acts on
  // nothing else) go to the tree, which has up to `grace` to end before SIGKILL goes to what is
  // left, repeated until nothing is (bounded: a process stuck in the kernel may take long).
  // Blocks up to grace plus that bound. `first` SIGKILL skips the grace.
  [[nodiscard]] std::expected<ExitStatus, base::IoError> end_session_and_reap(int first,
                                                                              std::chrono::milliseconds grace);
  // end_session_and_reap(SIGKILL, 0); every failure is passed over.
  void kill_and_reap();

 private:
  friend std::expected<Child, base::IoError> spawn(SpawnOptions options);
  [[nodiscard]] bool contained() const { return supervisor_ > 0; }
  // Independent children: pidfds of what keeps the session alive (the child while it runs,
  // else the session's other live processes); `unwatchable` when the child's state cannot be
  // asked.
  std::vector<Fd> live_session_pidfds(bool& unwatchable);
  // Independent children: true when nothing of the session is left; otherwise sends
  // `signal_first` (when not 0) and waits until one of its processes ends or `until` passes.
  bool await_session_change(std::chrono::steady_clock::time_point until, int signal_first);
  // Contained children: the supervisor's word on how the child exited (it comes once the child
  // has exited); an error when the supervisor is gone.
  std::expected<ExitStatus, base::IoError> await_exit();
  // Contained children: sends a request and waits for its answer (the exit status that may come
  // first is kept); nothing when the supervisor is gone or `until` passed.
  struct Answer {
    std::int32_t kind = 0;
    std::int32_t a = 0;
  };
  std::optional<Answer> ask(std::int32_t kind, std::int32_t a, std::int32_t b, std::int32_t c,
                            std::optional<std::chrono::steady_clock::time_point> until);
  // Ends the supervisor (and so what is left of the tree) and collects it.
  void release_supervisor();
  pid_t pid_ = -1;
  Fd pidfd_;
  std::optional<PinFailure> pin_failure_;
  Fd stdin_, stdout_, stderr_;
  bool reaped_ = false;
  // Contained children: set once the child has exited; otherwise set by the reap.
  std::optional<ExitStatus> status_;
  pid_t supervisor_ = -1;
  Fd control_;              // the program's end of the supervisor's control socket
  void* stacks_ = nullptr;  // the supervisor's and the child's stacks, unmapped once it is collected
};

// Starts the child. The error is the system's (ENOENT for a missing program, so callers can
// word the German hint with processes::spawn_error_message).
[[nodiscard]] std::expected<Child, base::IoError> spawn(SpawnOptions options);

// Starts a program that runs on its own (an editor, a file manager) and is never waited for:
// a short-lived go-between starts it and exits, so it is collected by whoever collects orphans,
// never by this program; the id is the launched program's. Stdio modes Pipe are refused
// (EINVAL); Null is the usual choice.
[[nodiscard]] std::expected<pid_t, base::IoError> spawn_detached(SpawnOptions options);

// A pipe whose both ends are O_CLOEXEC (read end first).
[[nodiscard]] std::expected<std::pair<Fd, Fd>, base::IoError> make_pipe();

}  // namespace platform::process
