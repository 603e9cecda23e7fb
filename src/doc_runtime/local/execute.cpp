/*
 * Runs one program in the sandbox, collects its output and enforces the time, memory and process
 * limits. execute starts it, then loops: check for exit, check the limits, wait briefly for
 * output. The child sits behind a lock in a shared object, because the cancel hook may kill it
 * while the loop is running. Once the loop ends, the remaining output is drained for a short time
 * and the result is built.
 */
#include "doc_runtime/local/internal/execute.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>

#include "base/guarded.h"
#include "base/io_error.h"
#include "doc_runtime/run/internal/capped_buffer.h"
#include "platform/process/spawn.h"
#include "platform/sandbox/sandbox.h"

namespace doc_runtime::local {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace tree {

namespace {
// The kernel lists children per thread, so every task folder of the process is read. A thread that
// ends meanwhile has no readable list and is skipped. At most 256 children are returned for the
// whole process.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "task", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto text = base::read_file(it->path() / "children", 64 * 1024);
    if (!text) continue;
    std::string_view rest = *text;
    // The list is separated by spaces with one at the end: "12 34 " yields 12, then 34, then an
    // empty rest that ends the loop.
    while (!rest.empty() && out.size() < 256) {
      const auto space = rest.find(' ');
      const auto word = rest.substr(0, space);
      pid_t child = 0;
      if (std::from_chars(word.data(), word.data() + word.size(), child).ec == std::errc() && child > 0) {
        out.push_back(child);
      }
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
  }
  return out;
}
}  // namespace

// Walks the tree with its own stack and returns at most 1024 processes, without the root itself.
// Processes come and go during the walk, so the result is a snapshot.
std::vector<pid_t> descendants(pid_t root) {
  std::vector<pid_t> result;
  std::vector<pid_t> stack = {root};
  while (!stack.empty()) {
    const pid_t pid = stack.back();
    stack.pop_back();
    for (pid_t child : children_of(pid)) {
      if (result.size() >= 1024) return result;
      // A pid already seen is not followed again, so pids reused during the walk cannot make it
      // circle.
      if (std::find(result.begin(), result.end(), child) != result.end() || child == root) continue;
      result.push_back(child);
      stack.push_back(child);
    }
  }
  return result;
}

// Memory charged to one process in bytes: anonymous, shared and swapped pages, but not file-backed
// ones such as program code. A line "VmSwap: 2048 kB" adds 2097152. A process that has already
// gone counts as 0.
std::uint64_t footprint(pid_t pid) {
  auto text = base::read_file(fs::path("/proc") / std::to_string(pid) / "status", 64 * 1024);
  if (!text) return 0;
  std::uint64_t sum = 0;
  for (std::string_view key : {"RssAnon:", "RssShmem:", "VmSwap:"}) {
    const auto at = text->find(key);
    if (at == std::string::npos) continue;
    std::string_view rest = std::string_view(*text).substr(at + key.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    std::uint64_t kib = 0;
    if (std::from_chars(rest.data(), rest.data() + rest.size(), kib).ec == std::errc()) sum += kib * 1024;
  }
  return sum;
}

}  // namespace tree

namespace {

int exit_code_of(const platform::process::ExitStatus& st) {
  if (st.code) return *st.code;
  // The shell's convention: a program ended by signal 9 reports 137.
  if (st.signal) return 128 + *st.signal;
  return -1;
}

// The started program and its cached exit code, behind one lock shared by the loop and the cancel
// hook.
class TreeChild {
 public:
  explicit TreeChild(platform::process::Child child) : state_(State{std::move(child), std::nullopt}) {}
  TreeChild(const TreeChild&) = delete;
  TreeChild& operator=(const TreeChild&) = delete;
  ~TreeChild() {
    state_.with_lock([](State& s) {
      if (!s.exit_code) kill_locked(s);
      (void)poll_locked(s);
      // A child that would not die even so is ended and reaped by its own handle.
    });
  }

  // An empty optional means still running. The exit code is cached, so later calls return the same
  // one.
  std::expected<std::optional<int>, DocRuntimeError> try_wait() {
    return state_.with_lock([](State& s) { return poll_locked(s); });
  }
  void kill_tree() {
    state_.with_lock([](State& s) {
      if (!s.exit_code) kill_locked(s);
    });
  }
  // Over either limit: the tree is killed; true for the memory limit.
  enum class Watch { Fine, OverMemory, OverProcesses };
  Watch watch(std::uint64_t memory_limit, std::uint32_t max_processes) {
    return state_.with_lock([&](State& s) {
      // After the reap the pid may belong to another process, so nothing may be measured or killed
      // through it.
      if (s.exit_code || s.child.reaped()) return Watch::Fine;
      auto list = tree::descendants(s.child.pid());
      // The child counts as well: with a limit of 3, itself and two descendants pass, and a third
      // descendant ends the tree.
      list.push_back(s.child.pid());
      std::uint64_t sum = 0;
      for (pid_t p : list) sum += tree::footprint(p);
      Watch w = Watch::Fine;
      // Memory is tested first, so a tree over both limits is reported as OverMemory.
      if (sum > memory_limit) {
        w = Watch::OverMemory;
      } else if (list.size() > max_processes) {
        w = Watch::OverProcesses;
      }
      if (w != Watch::Fine) kill_locked(s);
      return w;
    });
  }
  int pidfd() {
    return state_.with_lock([](State& s) { return s.child.pidfd(); });
  }

 private:
  struct State {
    platform::process::Child child;
    std::optional<int> exit_code;
  };

  // Descendants first (the sandbox's pid namespace ends with its first process), then the group,
  // then the child.
  static void kill_locked(State& s) {
    if (s.child.reaped()) return;
    for (pid_t p : tree::descendants(s.child.pid())) ::kill(p, SIGKILL);
    (void)s.child.signal_group(SIGKILL);
    (void)s.child.signal_child(SIGKILL);
  }

  // Looks for the exit without reaping, clears the group, and only then reaps. The reverse order
  // would free the group id before the signal is sent.
  static std::expected<std::optional<int>, DocRuntimeError> poll_locked(State& s) {
    if (s.exit_code) return s.exit_code;
    auto peek = s.child.poll_exit();
    if (peek && !*peek) return std::optional<int>();
    // Exited: the group id stays ours until the reap, so what the program left in it goes now.
    if (peek) (void)s.child.signal_group(SIGKILL);
    std::expected<std::optional<platform::process::ExitStatus>, base::IoError> reaped;
    if (peek) {
      auto st = s.child.reap();
      if (st) {
        reaped = *st;
      } else {
        reaped = std::unexpected(st.error());
      }
    } else {
      // The exit could not be peeked at, so a non-blocking reap decides; the group is not
      // signalled on this path.
      reaped = s.child.try_reap();
    }
    if (!reaped) {
      return std::unexpected(
          DocRuntimeError{DocErrorCode::IoError, fmt::format("Prozessstatus nicht lesbar: {}", reaped.error().text())});
    }
    if (!*reaped) return std::optional<int>();
    s.exit_code = exit_code_of(**reaped);
    return s.exit_code;
  }

  base::Guarded<State> state_;
};

// Owned jointly by execute and the registered cancel hook, so the hook never holds a dangling
// child.
struct Shared {
  explicit Shared(platform::process::Child started) : child(std::move(started)) {}
  TreeChild child;
  std::atomic<bool> cancelled{false};
};

// One output stream read into its capped buffer.
struct Stream {
  base::UniqueFd fd;
  run::CappedBuffer buffer;
  bool open() const { return fd.get() >= 0; }
  // Reads what is there; closes the stream at its end or on an error.
  void read_ready() {
    char chunk[16'384];
    // Reads until the pipe is empty, which needs a non-blocking descriptor; on a blocking one the
    // last read would stall the whole loop and its limits.
    for (;;) {
      const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
      if (n > 0) {
        buffer.push(std::string_view(chunk, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      fd.reset();
      return;
    }
  }
};

// Waits up to `wait` for output or the child's exit and reads what came.
void pump(Stream& out, Stream& err, int pidfd, milliseconds wait) {
  pollfd fds[3];
  nfds_t n = 0;
  Stream* streams[2] = {nullptr, nullptr};
  for (Stream* s : {&out, &err}) {
    if (!s->open()) continue;
    // Open streams are packed to the front: with stdout closed, stderr takes index 0 in both
    // arrays.
    streams[n] = s;
    fds[n++] = {s->fd.get(), POLLIN, 0};
  }
  // The pidfd comes after the streams and is not read; it only wakes the poll when the child
  // exits.
  const nfds_t stream_count = n;
  if (pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
  if (n == 0) return;
  // A timeout and an interrupted poll both just return, as the callers loop and check their own
  // deadlines.
  if (::poll(fds, n, static_cast<int>(std::max<milliseconds::rep>(wait.count(), 0))) <= 0) return;
  for (nfds_t i = 0; i < stream_count; ++i) {
    // Any event counts, not only POLLIN: a hang-up must reach the read, which then sees the end
    // and closes the stream.
    if (fds[i].revents != 0) streams[i]->read_ready();
  }
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::uint64_t millis_since(Clock::time_point start) {
  const auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

// Returns a result for a program that ran, even if it failed, timed out or broke a limit. Errors
// are kept for a failed start, an unreadable process status and a cancellation.
std::expected<run::RunOutput, DocRuntimeError> execute(const SandboxSpec& spec, std::chrono::nanoseconds timeout,
                                                       std::optional<CancelContext> cancel, const fs::path& helper) {
  platform::sandbox::Launch launch;
  launch.program = spec.program;
  launch.args = spec.args;
  launch.cwd = spec.cwd;
  launch.env = spec.env;
  launch.read_only = spec.read_only_paths;
  launch.read_write = spec.read_write_paths;
  launch.exec = spec.exec_paths;
  launch.helper = helper;
  // LibreOffice's pipe: the session's tmp stands in for /var/tmp (nothing outside the session opens).
  if (spec.program.filename() == "soffice") {
    for (const auto& [name, value] : spec.env) {
      std::error_code ec;
      // A folder that cannot be resolved leaves pipe_tmp empty instead of throwing.
      if (name == "TMPDIR") launch.pipe_tmp = fs::canonical(value, ec);
    }
  }

  // Taken before the spawn, so the start-up time counts towards the timeout and the duration.
  const auto start = Clock::now();
  auto spawned = platform::sandbox::spawn(launch);
  if (!spawned) {
    return std::unexpected(DocRuntimeError{
        DocErrorCode::SpawnFailed, fmt::format("Programm konnte nicht gestartet werden: {}", spawned.error().text())});
  }
  // The pipes are taken out before the child moves into the shared object, since spawned must not
  // be used after that.
  Stream out{spawned->take_stdout(), {}};
  Stream err{spawned->take_stderr(), {}};
  auto shared = std::make_shared<Shared>(std::move(*spawned));
  if (!out.open() || !err.open()) {
    return std::unexpected(DocRuntimeError{DocErrorCode::SpawnFailed, "Ausgabekanäle des Programms fehlen."});
  }
  set_nonblocking(out.fd.get());
  set_nonblocking(err.fd.get());

  // Takes the hook out of the registry on every return path, the error returns included.
  struct Unregister {
    std::optional<CancelContext>& ctx;
    ~Unregister() {
      if (ctx && ctx->registry) ctx->registry->unregister(ctx->call_id);
    }
  } unregister{cancel};
  if (cancel && cancel->registry) {
    cancel->registry->register_call(cancel->call_id, [shared] {
      // The flag is set before the kill, so a loop that sees the resulting exit also sees that it
      // was a cancellation.
      shared->cancelled = true;
      shared->child.kill_tree();
    });
  }

  const int pidfd = shared->child.pidfd();
  bool timed_out = false;
  bool oom = false;
  std::optional<int> exit_code;
  std::optional<Clock::time_point> grace;
  auto next_watch = start + milliseconds(500);
  for (;;) {
    auto polled = shared->child.try_wait();
    if (!polled) {
      shared->child.kill_tree();
      return std::unexpected(polled.error());
    }
    if (*polled) {
      exit_code = *polled;
      break;
    }
    const auto now = Clock::now();
    // Once the tree has been told to die, the limits are no longer checked; the loop gives it up
    // to 5 seconds to show its exit and then goes on without one.
    if (!grace) {
      if (shared->cancelled) {
        grace = now + std::chrono::seconds(5);
      } else if (now - start >= timeout) {
        shared->child.kill_tree();
        timed_out = true;
        grace = now + std::chrono::seconds(5);
      } else if (now >= next_watch) {
        next_watch = now + milliseconds(500);
        const auto w = shared->child.watch(spec.memory_limit, spec.max_processes);
        // Only a memory overrun is noted here; after too many processes the loop simply picks up
        // the killed program's exit.
        if (w == TreeChild::Watch::OverMemory) oom = true;
      }
    } else if (now >= *grace) {
      break;
    }
    // At most 50 ms pass here, so cancellation, timeout and the next limit check are noticed soon
    // even when the program is silent.
    pump(out, err, pidfd, milliseconds(50));
  }
  // The code would only describe the kill, typically 137, and not the program's own outcome.
  if (timed_out || shared->cancelled) exit_code.reset();

  // Output still in the pipes, or held open by what the program left: at most 2 s more.
  const auto drain_deadline = Clock::now() + std::chrono::seconds(2);
  while ((out.open() || err.open()) && Clock::now() < drain_deadline) {
    // The cast rounds down, so 0.4 ms left would become a wait of 0 and spin; the added
    // millisecond prevents that.
    pump(out, err, -1, std::chrono::duration_cast<milliseconds>(drain_deadline - Clock::now()) + milliseconds(1));
  }
  auto [stdout_text, stdout_cut] = std::move(out.buffer).finish();
  auto [stderr_text, stderr_cut] = std::move(err.buffer).finish();
  const std::uint64_t duration = millis_since(start);

  // A timeout wins over a cancellation that arrives during its grace period: the caller then gets
  // the partial output with timed_out set.
  if (shared->cancelled && !timed_out) {
    return std::unexpected(DocRuntimeError{DocErrorCode::Cancelled, "Die Ausführung wurde abgebrochen."});
  }
  run::RunOutput result;
  result.stdout_text = std::move(stdout_text);
  result.stderr_text = std::move(stderr_text);
  result.exit_code = exit_code;
  result.duration_ms = duration;
  result.timed_out = timed_out;
  result.truncated = stdout_cut || stderr_cut;
  result.oom_killed = oom;
  return result;
}

}  // namespace doc_runtime::local
