/*
 * Runs one program per "exec" request in namespaces and a cgroup of its own, and turns its end
 * into the answer. Run::start checks the request, makes the cgroup, pipes and timer, and clones a
 * first process, which builds the mounts and forks the program as an unprivileged user. From then
 * on the agent's poll loop drives the run: add_fds names the descriptors to watch, and ready
 * collects output, enforces the time limit or reaps the first process. When that process is reaped
 * and both output streams are closed, done turns true and finish builds the result. finish must
 * run before the Run is destroyed, because it reads figures from the cgroup.
 */
#include "doc_runtime/vm_agent/internal/exec.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/sched.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <map>

#include "base/io_error.h"
#include "doc_runtime/protocol/internal/id.h"

namespace doc_runtime::vm_agent {

namespace g = doc_runtime::protocol::guest;
using namespace std::chrono_literals;

namespace {

// Whatever the host asks for, one stream's kept text stays well inside one frame.
constexpr std::uint64_t kStreamCap = 4 * 1024 * 1024;
// How long the output pipes may stay open once the run's processes are gone (a descriptor handed
// to another run of the same conversation would otherwise hold the answer back).
constexpr auto kDrainGrace = 2s;

// What the first process tells the agent on the report pipe: 'E' and a line when the run could
// not be set up, 'S' and the program's wait status.
constexpr char kReportError = 'E';
constexpr char kReportStatus = 'S';

// The host picks from a fixed set and can't name a path of its own. The path is also the program's
// argv[0]; a value outside the set falls back to Python.
const char* program_path(g::GuestProgram program) {
  switch (program) {
    case g::GuestProgram::Python: return "/usr/bin/python3";
    case g::GuestProgram::Soffice: return "/usr/bin/soffice";
    case g::GuestProgram::Bash: return "/bin/bash";
  }
  return "/usr/bin/python3";
}

// Everything the new processes need, made before the clone so they allocate nothing.
struct Plan {
  std::string session;
  std::string skills;
  std::string scratch;
  std::vector<std::string> covers;  // the host's shares and the scratch root, hidden
  std::string cwd;
  // argv and envp point into these strings, so both text lists must be complete before the first
  // pointer is taken: growth would move short strings and leave the pointers dangling.
  std::vector<std::string> argv_text;
  std::vector<std::string> env_text;
  std::vector<char*> argv;
  std::vector<char*> envp;
  // The write ends of the three pipes, borrowed from the descriptors Run::start holds; -1 until
  // they are made.
  int out = -1;
  int err = -1;
  int report = -1;
};

// Writes one line such as "EGruppe: Operation not permitted\n", which finish takes apart. snprintf
// returns the length it wanted, so a longer text is cut to the 511 bytes that are really in the
// buffer.
void report_error(int fd, const char* what, int err) {
  char buffer[512];
  const int n = std::snprintf(buffer, sizeof buffer, "%c%s: %s\n", kReportError, what, std::strerror(err));
  if (n > 0) (void)!::write(fd, buffer, std::min(static_cast<std::size_t>(n), sizeof buffer - 1));
}

// Must follow the failed call directly, as it reports errno. _exit skips the destructors and exit
// handlers copied from the agent, which belong to the parent.
[[noreturn]] void fail(int fd, const char* what) {
  report_error(fd, what, errno);
  ::_exit(127);
}

// Returns a descriptor for a detached copy of the mount at path, which move_mount can attach
// elsewhere later. Mounts below path aren't included. A failure gives -1 with errno set.
int clone_tree(const std::string& path) {
  return ::open_tree(AT_FDCWD, path.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
}

// The program itself: unprivileged, no capabilities now or after an exec, in the working folder.
[[noreturn]] void program(const Plan& plan) {
  ::setsid();
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // dup2 leaves the copies without close-on-exec, so 0, 1 and 2 survive the exec while the pipe
  // descriptors they came from, opened with that flag, are closed by it.
  if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(plan.out, 1) < 0 || ::dup2(plan.err, 2) < 0)
    fail(plan.report, "Standardkanäle");
  const rlimit no_core{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &no_core);
  // Groups go first: once the user ID is no longer root, the process may not change them any more.
  if (::setgroups(0, nullptr) != 0 || ::setresgid(kRunGid, kRunGid, kRunGid) != 0) fail(plan.report, "Gruppe");
  // Goes up from capability 0 until the kernel says a number is unknown, so the list fits whatever
  // kernel is running. Dropping from the bounding set itself needs a capability and therefore
  // comes before the change of user.
  for (int cap = 0; ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap)
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) fail(plan.report, "Rechte");
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) fail(plan.report, "Rechte");
  // Moving real, effective and saved ID away from root makes the kernel clear the permitted and
  // effective capabilities as well.
  if (::setresuid(kRunUid, kRunUid, kRunUid) != 0) fail(plan.report, "Benutzer");
  // From here on an exec can't gain rights, not even through a set-user-ID file.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail(plan.report, "Rechte");
  // Resolved after the mounts and the change of user, so cwd is a path in the run's own view, such
  // as one below /mnt/user-data, and must be open to the run's user.
  if (::chdir(plan.cwd.c_str()) != 0) fail(plan.report, "Arbeitsverzeichnis");
  ::execve(plan.argv[0], plan.argv.data(), plan.envp.data());
  // execve returns only on failure. On success the report descriptor closes by itself.
  fail(plan.report, "Start");
}

void loopback_up() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(s, SIOCGIFFLAGS, &req) == 0) {
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    (void)::ioctl(s, SIOCSIFFLAGS, &req);
  }
  ::close(s);
}

// The first process of the run's pid namespace: makes the run's view of the file systems, starts
// the program and reaps every process until the program ends. Its own end ends the namespace, so
// nothing the program left behind lives on.
[[noreturn]] void first_process(const Plan& plan) {
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  // Without this, mounts made below could spread back into the agent's own mount namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(plan.report, "Einhängepunkte");
  // The trees are taken by descriptor before the covers go on, because afterwards their paths lead
  // into empty file systems.
  const int session = clone_tree(plan.session);
  if (session < 0) fail(plan.report, "Sitzungsordner");
  // With -1, /mnt/skills stays an empty folder.
  const int skills = plan.skills.empty() ? -1 : clone_tree(plan.skills);
  const int scratch = clone_tree(plan.scratch);
  if (scratch < 0) fail(plan.report, "Scratch-Ordner");
  constexpr unsigned long kCover = MS_NOSUID | MS_NODEV | MS_NOEXEC;
  // Hides the roots that hold every conversation's folders. The run reaches its own folder only
  // through the copies taken above.
  for (const auto& place : plan.covers)
    if (::mount("none", place.c_str(), "tmpfs", kCover | MS_RDONLY, "size=4k,mode=0000") != 0)
      fail(plan.report, "Verdecken");
  // Both mount points are made while the new /mnt can still be written; it is made read-only once
  // everything is attached.
  if (::mount("none", "/mnt", "tmpfs", kCover, "size=64k,mode=0755") != 0 || ::mkdir("/mnt/user-data", 0755) != 0 ||
      ::mkdir("/mnt/skills", 0755) != 0)
    fail(plan.report, "/mnt");
  if (::move_mount(session, "", AT_FDCWD, "/mnt/user-data", MOVE_MOUNT_F_EMPTY_PATH) != 0)
    fail(plan.report, "/mnt/user-data");
  // The remount with MS_BIND sets read-only on this one mount alone and leaves the share it was
  // copied from as it is.
  if (skills >= 0) {
    if (::move_mount(skills, "", AT_FDCWD, "/mnt/skills", MOVE_MOUNT_F_EMPTY_PATH) != 0 ||
        ::mount(nullptr, "/mnt/skills", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0)
      fail(plan.report, "/mnt/skills");
  }
  (void)::mount(nullptr, "/mnt", nullptr, MS_REMOUNT | MS_RDONLY | kCover, "size=64k,mode=0755");
  // The conversation's scratch folder becomes /tmp, which is also the default HOME set in
  // Run::start.
  if (::move_mount(scratch, "", AT_FDCWD, "/tmp", MOVE_MOUNT_F_EMPTY_PATH) != 0) fail(plan.report, "/tmp");
  // The agent's own files and the system-wide process list are not the program's business.
  if (::mount("none", "/run", "tmpfs", kCover, "size=1m,mode=0755") != 0) fail(plan.report, "/run");
  (void)::umount2("/proc", MNT_DETACH);
  // A proc mounted from inside the new pid namespace lists only that namespace's processes.
  if (::mount("proc", "/proc", "proc", kCover, nullptr) != 0) fail(plan.report, "/proc");
  loopback_up();
  {
    const int adj = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
    if (adj >= 0) {
      (void)!::write(adj, "-1000", 5);
      ::close(adj);
    }
  }

  // The program is a child and not this process itself, so that someone is left to reap orphans
  // and report how the program ended.
  const pid_t child = ::fork();
  if (child < 0) fail(plan.report, "Start");
  if (child == 0) program(plan);
  ::close(plan.out);
  ::close(plan.err);
  // This process has closed its own ends of the output pipes, so the agent sees their end as soon
  // as the program and its children have closed theirs.
  for (;;) {
    int status = 0;
    // Waits for any child, because processes whose parent has died are handed to the first process
    // of the namespace. Their status is thrown away; the program's is sent on.
    const pid_t got = ::waitpid(-1, &status, 0);
    if (got == child) {
      char buffer[1 + sizeof status];
      // The report is the letter and the raw wait status, five bytes with a four-byte int. An exit
      // code of 3 travels as status 768, and finish gets the 3 back with WEXITSTATUS.
      buffer[0] = kReportStatus;
      std::memcpy(buffer + 1, &status, sizeof status);
      (void)!::write(plan.report, buffer, sizeof buffer);
      ::_exit(0);
    }
    if (got < 0 && errno != EINTR) ::_exit(0);
  }
}

// One read of at most 4096 bytes, enough for the short cgroup files. A missing or unreadable file
// gives an empty string.
std::string read_small(int dir_fd, const char* name) {
  base::UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  char buffer[4096];
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// Doesn't create the file: a control file the kernel doesn't offer makes it return false, and the
// caller decides whether that matters.
bool write_small(int dir_fd, const char* name, std::string_view value) {
  base::UniqueFd fd(::openat(dir_fd, name, O_WRONLY | O_CLOEXEC));
  return fd && base::write_all(fd.get(), value) == 0;
}

// The count after `key` in a "key value" listing such as memory.events.
std::uint64_t listed_count(const std::string& text, std::string_view key) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line(text.data() + at, end - at);
    // The space after the key must match too, so "oom" doesn't take the line "oom_kill 1", while
    // "oom_kill" gives 1 from it.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ' ')
      return std::strtoull(std::string(line.substr(key.size() + 1)).c_str(), nullptr, 10);
    at = end + 1;
  }
  // A missing key, or a listing that couldn't be read, counts as zero.
  return 0;
}

// Sets the timer to fire once and replaces an earlier setting. 1500 ms become 1 s and 500,000,000
// ns. The least is 1 ms, because a time of zero would switch the timer off.
void arm(int timer, std::chrono::milliseconds after) {
  itimerspec spec{};
  const auto ms = std::max<std::chrono::milliseconds>(after, 1ms).count();
  spec.it_value.tv_sec = static_cast<time_t>(ms / 1000);
  spec.it_value.tv_nsec = static_cast<long>((ms % 1000) * 1'000'000);
  (void)::timerfd_settime(timer, 0, &spec, nullptr);
}

}  // namespace

// Returns as soon as the first process is cloned. Errors up to that point come back here; later
// ones, in the mounts or the exec, arrive over the report pipe and show in finish. On an early
// return the Run's destructor removes the cgroup made so far.
std::expected<std::unique_ptr<Run>, Failure> Run::start(std::uint64_t request_id, g::ExecParams params,
                                                        const Layout& layout, std::uint64_t serial) {
  // The ID becomes part of the session and scratch paths below, so it is checked before any path
  // is built.
  if (!doc_runtime::protocol::is_valid_id(params.conversation_id))
    return std::unexpected(Failure{"session_invalid", "Ungültige Sitzungs-ID."});
  if (!doc_runtime::protocol::is_valid_id(params.process_id))
    return std::unexpected(Failure{"spawn_failed", "Ungültige Aufruf-ID."});
  const char* path = program_path(params.program);
  if (::access(path, X_OK) != 0)
    return std::unexpected(Failure{"spawn_failed", fmt::format("Programm nicht vorhanden: {}", path)});

  std::unique_ptr<Run> run(new Run());
  run->request_id_ = request_id;
  run->process_id_ = params.process_id;
  run->conversation_id_ = params.conversation_id;
  // Head and tail are capped one by one: a request for 10 MiB of head is cut to 4 MiB, and a
  // smaller one is kept as asked.
  run->out_buf_ =
      run::CappedBuffer(std::min(params.stdout_limit.head, kStreamCap), std::min(params.stdout_limit.tail, kStreamCap));
  run->err_buf_ =
      run::CappedBuffer(std::min(params.stderr_limit.head, kStreamCap), std::min(params.stderr_limit.tail, kStreamCap));

  Plan plan;
  plan.session = layout.sessions + "/" + params.conversation_id;
  plan.skills = layout.skills;
  plan.scratch = layout.scratch + "/" + params.conversation_id;
  // An empty path means the layout has no such folder, so there is nothing to hide.
  for (const auto* place : {&layout.sessions, &layout.skills, &layout.scratch})
    if (!place->empty()) plan.covers.push_back(*place);
  plan.cwd = params.cwd;
  plan.argv_text.push_back(path);
  for (auto& a : params.args) plan.argv_text.push_back(std::move(a));
  // The program gets the host's variables plus these two defaults and nothing of the agent's own
  // environment. try_emplace leaves a PATH or HOME from the host as it is.
  std::map<std::string, std::string> env = std::move(params.env);
  env.try_emplace("PATH", "/usr/local/bin:/usr/bin:/bin");
  env.try_emplace("HOME", "/tmp");
  // A variable that can't be written as "name=value" is left out without an error, such as one
  // with "=" in its name. An argument with a NUL fails the whole run instead, since dropping it
  // would shift the others.
  for (const auto& [k, v] : env)
    if (!k.empty() && k.find('=') == std::string::npos && k.find('\0') == std::string::npos &&
        v.find('\0') == std::string::npos)
      plan.env_text.push_back(k + "=" + v);
  for (const auto& a : plan.argv_text) {
    if (a.find('\0') != std::string::npos)
      return std::unexpected(Failure{"spawn_failed", "Ein Argument enthält ein NUL-Zeichen."});
    plan.argv.push_back(const_cast<char*>(a.c_str()));
  }
  plan.argv.push_back(nullptr);
  for (const auto& e : plan.env_text) plan.envp.push_back(const_cast<char*>(e.c_str()));
  plan.envp.push_back(nullptr);

  const auto io_failure = [](std::string_view what) {
    return std::unexpected(Failure{"sandbox_setup_failed", fmt::format("{}: {}", what, base::os_error_text(errno))});
  };
  // The serial keeps the name unique even if the directory of an earlier run couldn't be removed.
  run->cgroup_ = fmt::format("{}/run-{}", kCgroupRoot, serial);
  if (::mkdir(run->cgroup_.c_str(), 0755) != 0) return io_failure("cgroup");
  run->cgroup_fd_.reset(::open(run->cgroup_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!run->cgroup_fd_) return io_failure("cgroup");
  // The limits are in place before the clone, so the run's first process already starts under
  // them. Turning swap off after this is allowed to fail.
  if (!write_small(run->cgroup_fd_.get(), "memory.max", std::to_string(kMemoryMax)) ||
      !write_small(run->cgroup_fd_.get(), "pids.max", std::to_string(kPidsMax)))
    return io_failure("cgroup");
  (void)write_small(run->cgroup_fd_.get(), "memory.swap.max", "0");

  int out[2], err[2], report[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return io_failure("pipe");
  run->out_.reset(out[0]);
  // The write ends are local, so the agent's copies close when this function returns. If one
  // stayed open, reading that pipe would never reach its end and the run would never be done.
  base::UniqueFd out_w(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return io_failure("pipe");
  run->err_.reset(err[0]);
  base::UniqueFd err_w(err[1]);
  if (::pipe2(report, O_CLOEXEC) != 0) return io_failure("pipe");
  run->report_.reset(report[0]);
  base::UniqueFd report_w(report[1]);
  plan.out = out_w.get();
  plan.err = err_w.get();
  plan.report = report_w.get();
  run->timer_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!run->timer_) return io_failure("timerfd");

  int pidfd = -1;
  clone_args args{};
  // The new process is born inside the cgroup, so there is no moment outside its limits.
  // CLONE_PIDFD gives a descriptor that polls readable when the process ends.
  args.flags =
      CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWUTS | CLONE_PIDFD | CLONE_INTO_CGROUP;
  args.pidfd = reinterpret_cast<std::uint64_t>(&pidfd);
  // With SIGCHLD as its exit signal it counts as an ordinary child, which the plain waitid calls
  // below rely on.
  args.exit_signal = SIGCHLD;
  args.cgroup = static_cast<__u64>(run->cgroup_fd_.get());
  // Taken before the clone, so the reported duration includes building the mounts.
  run->started_ = std::chrono::steady_clock::now();
  const long pid = ::syscall(SYS_clone3, &args, sizeof args);
  if (pid < 0) return io_failure("clone3");
  // As after a fork, the child goes on with a copy of this memory, so the pointers in plan stay
  // valid. first_process doesn't return.
  if (pid == 0) first_process(plan);
  run->pidfd_.reset(pidfd);
  // Held to 2,147,483,647 ms, about 24.8 days: a request for 3,000,000,000 ms gets that value. 0
  // means no limit, and the timer then stays unset until reaped needs it.
  const auto limit = params.timeout_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                         ? std::chrono::milliseconds(std::numeric_limits<std::int32_t>::max())
                         : std::chrono::milliseconds(params.timeout_ms);
  if (params.timeout_ms > 0) arm(run->timer_.get(), limit);
  return run;
}

// A run still going is killed and waited for, so this can block for a moment. The wait comes
// before rmdir because a cgroup with processes in it can't be removed. reaped has already waited
// for a finished run.
Run::~Run() {
  if (!finished_ && pidfd_) {
    kill_group();
    siginfo_t info{};
    (void)::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED);
  }
  cgroup_fd_.reset();
  if (!cgroup_.empty()) (void)::rmdir(cgroup_.c_str());
}

// Lists what is still open; ready finds the stream by descriptor number, so the order doesn't
// matter. The report pipe isn't watched, as reaped reads it in one go.
void Run::add_fds(std::vector<pollfd>& out) const {
  if (out_) out.push_back({out_.get(), POLLIN, 0});
  if (err_) out.push_back({err_.get(), POLLIN, 0});
  if (!finished_) out.push_back({pidfd_.get(), POLLIN, 0});
  if (timer_) out.push_back({timer_.get(), POLLIN, 0});
}

// Reads once, up to 64 KiB, for each event, so a program that writes without pause can't keep the
// loop from other runs. What is left makes the next poll return at once. End of file or a real
// error closes the stream.
void Run::drain(base::UniqueFd& fd, run::CappedBuffer& into) {
  char buffer[65536];
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  if (n > 0) {
    into.push(std::string_view(buffer, static_cast<std::size_t>(n)));
    return;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  fd.reset();
}

// revents isn't needed: after a hang-up drain reads what is left and then gets 0. A descriptor
// closed earlier in the same turn matches none of the members still open.
void Run::ready(int fd, short revents) {
  if (out_ && fd == out_.get()) return drain(out_, out_buf_);
  if (err_ && fd == err_.get()) return drain(err_, err_buf_);
  if (!finished_ && fd == pidfd_.get()) return reaped();
  if (timer_ && fd == timer_.get()) {
    std::uint64_t expirations = 0;
    (void)!::read(timer_.get(), &expirations, sizeof expirations);
    // The one timer has two uses. Before the end it is the time limit, and the kill it sends comes
    // back as an event on the pidfd. After the end it is the drain grace: the streams are closed,
    // the text read so far is kept, and done turns true.
    if (!finished_) {
      timed_out_ = true;
      kill_group();
    } else {
      out_.reset();
      err_.reset();
      timer_.reset();
    }
  }
}

void Run::reaped() {
  siginfo_t info{};
  // With WNOHANG a process that hasn't ended gives success and a si_pid of 0, so the run stays
  // unfinished and is asked again at the next event.
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG) != 0 ||
      info.si_pid == 0)
    return;
  finished_ = true;
  ended_ = std::chrono::steady_clock::now();
  kill_group();
  // The processes that held the write end are gone by now, so this blocking read ends with 0 and
  // can't hang.
  for (;;) {
    char buffer[1024];
    const ssize_t n = ::read(report_.get(), buffer, sizeof buffer);
    if (n > 0) {
      report_bytes_.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  report_.reset();
  // With a stream still open the timer is set again, which also drops what was left of the time
  // limit. With both closed it is no longer needed.
  if (out_ || err_)
    arm(timer_.get(), kDrainGrace);
  else
    timer_.reset();
}

// The kernel kills all processes in the cgroup at once, so none can slip away by forking, by
// setsid or by changing its group.
void Run::kill_group() {
  if (cgroup_fd_) (void)write_small(cgroup_fd_.get(), "cgroup.kill", "1");
}

// Doesn't wait; the end arrives through ready. The mark stays, so finish says "cancelled" even if
// the program had just ended by itself.
void Run::kill() {
  killed_ = true;
  kill_group();
}

bool Run::done() const { return finished_ && !out_ && !err_; }

// To be called once, after done: it moves the text out of the buffers. A cancel comes before a
// set-up error, and that before a normal result; a time-out is a normal result with timed_out set.
std::expected<g::ExecResult, Failure> Run::finish() {
  if (killed_) return std::unexpected(Failure{"cancelled", "Die Ausführung wurde abgebrochen."});
  g::ExecResult result;
  if (!report_bytes_.empty() && report_bytes_.front() == kReportError) {
    // Takes what lies between the letter and the newline: with the newline at index 10 that is the
    // nine characters from 1 to 9. If the line was cut and has no newline, the rest is taken.
    const std::string line = report_bytes_.substr(1, report_bytes_.find('\n') - 1);
    return std::unexpected(Failure{"spawn_failed", fmt::format("Das Programm konnte nicht starten: {}", line)});
  }
  int status = 0;
  // Only a complete report of five bytes counts. An exit code and a signal exclude each other, so
  // at most one of the two fields is set here.
  if (report_bytes_.size() == 1 + sizeof status && report_bytes_.front() == kReportStatus) {
    std::memcpy(&status, report_bytes_.data() + 1, sizeof status);
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  } else {
    result.signal = SIGKILL;  // the whole run was ended (time-out, memory)
  }
  const std::string events = read_small(cgroup_fd_.get(), "memory.events");
  result.oom_killed = listed_count(events, "oom_kill") > 0;
  // Read while the cgroup still exists. A kernel without this file gives an empty string and so 0.
  result.peak_memory_bytes = std::strtoull(read_small(cgroup_fd_.get(), "memory.peak").c_str(), nullptr, 10);
  result.timed_out = timed_out_;
  result.duration_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(ended_ - started_).count());
  auto [out_text, out_cut] = std::move(out_buf_).finish();
  auto [err_text, err_cut] = std::move(err_buf_).finish();
  result.stdout_text = std::move(out_text);
  result.stderr_text = std::move(err_text);
  result.truncated = out_cut || err_cut;
  return result;
}

}  // namespace doc_runtime::vm_agent
