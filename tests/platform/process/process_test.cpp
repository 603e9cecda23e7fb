// The spawning helper with real children: pipes, environment, folder, sessions, descriptors,
// signals, a pty as controlling terminal, exec of an opened file, detached launches, and the
// containment of everything a child starts, also what leaves its session.
#include "platform/process/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/temp_home.h"
#include "support/live_group.h"
#include "support/wait_until.h"
#include "processes/command_resolver.h"

namespace {
namespace pp = platform::process;

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// One line of output, without its line feed; the writer may keep the pipe open.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// A pidfd of a process that is no child of ours, opened while it is alive (or while its parent
// still holds its id).
int pidfd_of(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool ends_within(int pidfd, std::chrono::milliseconds timeout) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 1));
  std::string state;
  pid_t parent = -1;
  fields >> state >> parent;
  return parent;
}

struct Ran {
  std::string out, err;
  pp::ExitStatus status;
  pid_t pid = -1;
};

Ran run(pp::SpawnOptions o) {
  o.stdout_mode = pp::Stdio::pipe();
  o.stderr_mode = pp::Stdio::pipe();
  auto child = pp::spawn(std::move(o));
  EXPECT_TRUE(child) << (child ? "" : child.error().text());
  if (!child) return {};
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  Ran r;
  r.pid = child->pid();
  std::thread err_reader([&] { r.err = read_all(err.get()); });
  r.out = read_all(out.get());
  err_reader.join();
  auto st = child->reap();
  EXPECT_TRUE(st);
  if (st) r.status = *st;
  return r;
}

pp::SpawnOptions bash(std::string script) {
  pp::SpawnOptions o;
  o.program = "/bin/bash";
  o.args = {"-c", std::move(script)};
  o.env.set("PATH", "/usr/bin:/bin");
  return o;
}

TEST(Spawn, PipesEnvironmentFolderAndStatus) {
  base::TempDir dir;
  auto o = bash("echo out; echo err >&2; echo \"$ONLY\"; echo \"${HOME-unset}\"; pwd; exit 7");
  o.env.set("ONLY", "this");
  o.cwd = dir.path();
  auto r = run(std::move(o));
  EXPECT_EQ(r.out, "out\nthis\nunset\n" + std::filesystem::canonical(dir.path()).native() + "\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.status.code, 7);
  EXPECT_EQ(r.status.signal, std::nullopt);
}

TEST(Spawn, MissingProgramGivesTheGermanHint) {
  for (std::string name : {"no-such-program-xyz", "/no/such/path"}) {
    pp::SpawnOptions o;
    o.program = name;
    auto child = pp::spawn(std::move(o));
    ASSERT_FALSE(child) << name;
    EXPECT_EQ(child.error().os_code, ENOENT);
  }
  pp::SpawnOptions o;
  o.program = "no-such-program-xyz";
  auto child = pp::spawn(std::move(o));
  ASSERT_FALSE(child);
  EXPECT_EQ(processes::spawn_error_message("no-such-program-xyz", child.error()),
            "no-such-program-xyz wurde nicht gefunden. Ist es installiert und im PATH?");
  pp::SpawnOptions bad = bash("true");
  bad.cwd = "/no/such/folder";
  auto failed = pp::spawn(std::move(bad));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "No such file or directory (os error 2)");
}

TEST(Spawn, OwnSessionNoTerminalNoLeakedDescriptorsDefaultSignals) {
  // A descriptor opened without O_CLOEXEC, an ignored SIGPIPE and a blocked SIGUSR1 in the
  // parent must not reach the child.
  int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  int leaked = ::dup2(opened, 57);
  ASSERT_EQ(leaked, 57);
  ::close(opened);
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  auto r =
      run(bash("[ -e /proc/$$/fd/57 ] && echo leaked; read pid comm state ppid pgrp sid tty rest < /proc/$$/stat; "
               "echo $pgrp $sid $tty; sed -n 's/^\\(SigBlk\\|SigIgn\\):.*\\(........\\)$/\\1 \\2/p' /proc/$$/status"));
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old, nullptr);
  ::close(leaked);
  std::string p = std::to_string(r.pid);
  auto at = r.out.find("SigIgn ");
  ASSERT_NE(at, std::string::npos) << r.out;
  // Signals 1 to 31 only: glibc keeps its internal signal 32 to itself.
  EXPECT_EQ(std::stoul(r.out.substr(at + 7, 8), nullptr, 16) & 0x7fffffffu, 0u) << r.out;
  EXPECT_EQ(r.out.substr(0, at), p + " " + p + " 0\nSigBlk 00000000\n");
}

TEST(Spawn, PtySlaveBecomesTheControllingTerminal) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  std::string slave = ::ptsname(master);
  auto o = bash(
      "read pid comm state ppid pgrp sid tty tpgid rest < /proc/$$/stat; "
      "[ -t 0 ] && [ -t 1 ] && [ $tty != 0 ] && [ $tpgid = $pgrp ] && echo ctty-ok; tty");
  o.controlling_tty = slave;
  o.stdin_mode = pp::Stdio::tty();
  o.stdout_mode = pp::Stdio::tty();
  o.stderr_mode = pp::Stdio::tty();
  auto child = pp::spawn(std::move(o));
  ASSERT_TRUE(child) << child.error().text();
  auto st = child->reap();
  ASSERT_TRUE(st);
  std::string out;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof buf);  // EIO once the slave side is closed
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(master);
  EXPECT_EQ(st->code, 0) << out;
  EXPECT_EQ(out, "ctty-ok\r\n" + slave + "\r\n");

  pp::SpawnOptions missing = bash("true");
  missing.stdout_mode = pp::Stdio::tty();
  auto refused = pp::spawn(std::move(missing));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_code, EINVAL);
}

TEST(Spawn, ExecOfAnOpenedFile) {
  base::TempDir dir;
  auto script = dir.path() / "s.sh";
  std::ofstream(script) << "#!/bin/sh\necho script \"$1\"\n";
  ::chmod(script.c_str(), 0700);
  for (auto [path, expect] :
       {std::pair<std::string, std::string>{"/bin/echo", "hi\n"}, {script.native(), "script hi\n"}}) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    pp::SpawnOptions o;
    o.program = "checked-program";
    o.exec_fd = fd;
    o.args = {"hi"};
    auto r = run(std::move(o));
    ::close(fd);
    EXPECT_EQ(r.out, expect) << path;
  }
}

// Each null stream is the null device, also beside a pipe or a caller's descriptor between them.
TEST(Spawn, NullStreamsAreTheNullDevice) {
  base::TempDir dir;
  const auto given = dir.path() / "given";
  const int given_fd = ::open(given.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(given_fd, 0);
  const std::string null = "/dev/null";
  struct Case {
    pp::Stdio in, out, err;
    std::string expect[3];
  };
  const Case cases[] = {
      {pp::Stdio::null(), pp::Stdio::null(), pp::Stdio::null(), {null, null, null}},
      {pp::Stdio::null(), pp::Stdio::pipe(), pp::Stdio::null(), {null, "pipe:", null}},
      {pp::Stdio::pipe(), pp::Stdio::null(), pp::Stdio::null(), {"pipe:", null, null}},
      {pp::Stdio::null(), pp::Stdio::from_fd(given_fd), pp::Stdio::null(), {null, given.native(), null}},
  };
  for (const Case& c : cases) {
    const auto seen = dir.path() / "seen";
    auto o = bash("exec 3>" + seen.native() + "; for i in 0 1 2; do readlink /proc/$$/fd/$i >&3; done");
    o.stdin_mode = c.in;
    o.stdout_mode = c.out;
    o.stderr_mode = c.err;
    auto child = pp::spawn(std::move(o));
    ASSERT_TRUE(child);
    auto status = child->reap();
    ASSERT_TRUE(status && status->code == 0);
    std::ifstream lines(seen);
    for (const std::string& expect : c.expect) {
      std::string line;
      ASSERT_TRUE(std::getline(lines, line));
      EXPECT_EQ(line.substr(0, expect == "pipe:" ? 5 : std::string::npos), expect);
    }
  }
  ::close(given_fd);
}

// A start returns once the child runs its program, whatever its streams: a caller that looks at
// it (or frees what the start was made of) never sees the moment before its exec.
TEST(Spawn, ReturnsOnceTheChildRunsItsProgram) {
  const auto sleep_path = std::filesystem::canonical("/bin/sleep");
  struct Case {
    const char* what;
    pp::Stdio out;
    bool opened;
  };
  const Case cases[] = {
      {"null streams", pp::Stdio::null(), false},
      {"piped output", pp::Stdio::pipe(), false},
      {"an opened program file", pp::Stdio::null(), true},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 10; ++i) {
      pp::SpawnOptions o;
      o.program = "/bin/sleep";
      o.args = {"30"};
      o.stdout_mode = c.out;
      o.stderr_mode = c.out;
      int fd = -1;
      if (c.opened) {
        fd = ::open(sleep_path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        o.exec_fd = fd;
      }
      auto child = pp::spawn(std::move(o));
      if (fd >= 0) ::close(fd);
      ASSERT_TRUE(child) << c.what;
      std::error_code error;
      EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(child->pid()) + "/exe", error), sleep_path)
          << c.what;
      child->kill_and_reap();
    }
  }
}

TEST(Spawn, GroupSignalsStopAtTheReap) {
  auto o = bash("sleep 30 & wait");
  auto child = pp::spawn(std::move(o));
  ASSERT_TRUE(child);
  auto first = child->poll_exit();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->has_value());
  ASSERT_TRUE(child->signal_group(SIGKILL));
  auto seen = child->wait_exit(std::chrono::seconds(5));
  ASSERT_TRUE(seen && seen->has_value());
  EXPECT_EQ((*seen)->signal, SIGKILL);
  // WNOWAIT: still a zombie, still ours.
  EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(child->pid())));
  auto st = child->reap();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_TRUE(child->reaped());
  EXPECT_TRUE(child->signal_group(SIGKILL));  // a no-op now, not a signal to whoever took the id
  EXPECT_TRUE(child->signal_child(SIGKILL));
}

TEST(Spawn, DroppedChildIsKilledWithItsGroup) {
  pid_t pid;
  {
    auto child = pp::spawn(bash("sleep 30 & sleep 30"));
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  EXPECT_TRUE(test_support::group_gone(std::to_string(pid)));
}

// What a child leaves in its session: a plain background child, one in a group of its own, one
// that ignores SIGTERM (the short grace ends in SIGKILL), a stopped one. Each is gone once the
// child's session is ended, and the polite signal came first: a subshell that traps it leaves a
// marker.
TEST(Spawn, EndingTheSessionEndsWhatTheChildLeft) {
  struct Case {
    const char* leftover;
    std::chrono::milliseconds grace;
  };
  const Case cases[] = {
      {"sleep 30 &", std::chrono::milliseconds(2000)},
      {"set -m; sleep 30 &", std::chrono::milliseconds(2000)},
      {"trap '' TERM; sleep 30 &", std::chrono::milliseconds(200)},
      {"sleep 30 & kill -STOP $!;", std::chrono::milliseconds(2000)},
      // Starts a new process of the session in a group of its own as it ends: the wait must
      // look again once what it watched is gone.
      {"(set -m; trap 'sleep 30 & exit' TERM; sleep 30 & wait) &", std::chrono::milliseconds(300)},
  };
  for (const Case& c : cases) {
    base::TempDir dir;
    const auto marker = dir.path() / "term";
    auto o = bash(std::string(c.leftover) + " (trap 'echo >" + marker.native() +
                  "; exit' TERM; sleep 30 & echo ready; wait) &");
    o.stdout_mode = pp::Stdio::pipe();
    auto child = pp::spawn(std::move(o));
    ASSERT_TRUE(child) << c.leftover;
    auto out = child->take_stdout();
    char buf[6];
    ASSERT_EQ(::read(out.get(), buf, sizeof buf), 6) << c.leftover;
    const auto sid = std::to_string(child->pid());
    auto exited = child->wait_exit(std::chrono::seconds(5));
    ASSERT_TRUE(exited && exited->has_value()) << c.leftover;
    EXPECT_TRUE(child->session_alive()) << c.leftover;
    auto st = child->end_session_and_reap(SIGTERM, c.grace);
    ASSERT_TRUE(st) << c.leftover;
    EXPECT_EQ(st->code, 0) << c.leftover;
    EXPECT_TRUE(child->reaped());
    EXPECT_FALSE(test_support::session_has_live_member(sid)) << c.leftover;
    EXPECT_TRUE(std::filesystem::exists(marker)) << c.leftover;
    // Once reaped, the id may name someone else: nothing is sent any more.
    EXPECT_FALSE(child->session_alive());
    EXPECT_TRUE(child->signal_session(SIGKILL));
  }
}

TEST(Spawn, DroppedChildIsKilledWithItsWholeSession) {
  pid_t pid;
  {
    auto o = bash("set -m; sleep 30 & echo ready; sleep 30");
    o.stdout_mode = pp::Stdio::pipe();
    auto child = pp::spawn(std::move(o));
    ASSERT_TRUE(child);
    pid = child->pid();
    auto out = child->take_stdout();
    char buf[6];
    ASSERT_EQ(::read(out.get(), buf, sizeof buf), 6);
  }
  EXPECT_FALSE(test_support::session_has_live_member(std::to_string(pid)));
}

// A detached launch is no child of this process (nothing here has to collect it, and no zombie
// of its go-between is left); a missing program is still told.
TEST(Spawn, DetachedLaunchesAreNoChildrenOfOurs) {
  pp::SpawnOptions o;
  o.program = "sleep";
  o.args = {"30"};
  o.env.set("PATH", "/usr/bin:/bin");
  auto pid = pp::spawn_detached(std::move(o));
  ASSERT_TRUE(pid) << pid.error().text();
  const int launch = pidfd_of(*pid);
  ASSERT_GE(launch, 0);
  EXPECT_NE(parent_of(*pid), ::getpid());
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child of this process is left";
  EXPECT_EQ(errno, ECHILD);
  ::syscall(SYS_pidfd_send_signal, launch, SIGKILL, nullptr, 0);
  ::close(launch);

  pp::SpawnOptions missing;
  missing.program = "no-such-program-xyz";
  missing.env.set("PATH", "/usr/bin:/bin");
  auto failed = pp::spawn_detached(std::move(missing));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().os_code, ENOENT);
  pp::SpawnOptions piped;
  piped.program = "true";
  piped.stdout_mode = pp::Stdio::pipe();
  auto refused = pp::spawn_detached(std::move(piped));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_code, EINVAL);
}

// What a child starts outside its session: in a session of its own, the same after a double
// fork (orphaned at once), and a daemon that also let go of its streams. The child is seen to
// end at once; what it left lives until the handle goes, and not after.
TEST(Spawn, WhatLeftTheSessionEndsWithTheHandle) {
  const char* escapes[] = {
      "setsid sleep 30 & echo $!",
      "(setsid sleep 30 & echo $!)",
      "(setsid sh -c 'exec sleep 30 </dev/null >/dev/null 2>&1' & echo $!)",
  };
  for (const char* escape : escapes) {
    auto o = bash(std::string(escape) + "; exit 3");
    o.stdout_mode = pp::Stdio::pipe();
    int escaped = -1;
    {
      auto child = pp::spawn(std::move(o));
      ASSERT_TRUE(child) << escape;
      auto out = child->take_stdout();
      // Alive now, so its id is its own until it ends.
      escaped = pidfd_of(static_cast<pid_t>(std::stol(read_line(out.get()))));
      ASSERT_GE(escaped, 0) << escape;
      auto exited = child->wait_exit(std::chrono::seconds(10));
      ASSERT_TRUE(exited && exited->has_value()) << escape;
      EXPECT_EQ((*exited)->code, 3) << escape;
      auto status = child->reap();
      ASSERT_TRUE(status) << escape;
      EXPECT_EQ(status->code, 3) << escape;
      EXPECT_FALSE(ends_within(escaped, std::chrono::milliseconds(0))) << escape << ": ended with the child";
    }
    EXPECT_TRUE(ends_within(escaped, std::chrono::seconds(10))) << escape << ": outlived its handle";
    ::close(escaped);
  }
}

// The tree's operations reach what left the child's session: session_alive sees it, a signal to
// the tree reaches it, and ending the tree gives it the polite signal first.
TEST(Spawn, TheTreeOperationsReachWhatLeftTheSession) {
  for (const char* shape : {"setsid %s &", "(setsid %s &)"}) {
    base::TempDir dir;
    const auto usr1 = dir.path() / "usr1";
    const auto term = dir.path() / "term";
    // The signals stay blocked and are taken by sigwait: a handler's signal that came just before
    // a pause() would leave the waiter waiting for one more.
    const std::string waiter =
        "/usr/bin/python3 -c \"import os, signal, sys\n"
        "waited = {signal.SIGUSR1, signal.SIGTERM}\n"
        "signal.pthread_sigmask(signal.SIG_BLOCK, waited)\n"
        "print(os.getpid(), flush=True)\n"
        "while signal.sigwait(waited) == signal.SIGUSR1: open(sys.argv[1], 'w').close()\n"
        "open(sys.argv[2], 'w').close()\" " +
        usr1.native() + " " + term.native();
    char line[2048];
    std::snprintf(line, sizeof line, shape, waiter.c_str());
    auto o = bash(line);
    o.stdout_mode = pp::Stdio::pipe();
    auto child = pp::spawn(std::move(o));
    ASSERT_TRUE(child) << shape;
    auto out = child->take_stdout();
    const int escaped = pidfd_of(static_cast<pid_t>(std::stol(read_line(out.get()))));
    ASSERT_GE(escaped, 0) << shape;
    auto exited = child->wait_exit(std::chrono::seconds(10));
    ASSERT_TRUE(exited && exited->has_value()) << shape;
    EXPECT_TRUE(child->session_alive()) << shape;
    EXPECT_TRUE(child->signal_session(SIGUSR1)) << shape;
    EXPECT_TRUE(test_support::wait_until([&] { return std::filesystem::exists(usr1); })) << shape;
    auto st = child->end_session_and_reap(SIGTERM, std::chrono::seconds(5));
    ASSERT_TRUE(st) << shape;
    EXPECT_EQ(st->code, 0) << shape;
    EXPECT_TRUE(std::filesystem::exists(term)) << shape << ": no polite signal first";
    EXPECT_TRUE(ends_within(escaped, std::chrono::milliseconds(0))) << shape;
    EXPECT_FALSE(child->session_alive()) << shape;
    ::close(escaped);
  }
}

// A program killed outright takes its children along, also one started on a thread that has
// ended since, and what a child started in a session of its own and left behind; a child asked
// to be independent runs on.
TEST(Spawn, ChildrenEndWithAKilledProgram) {
  int pids[2];
  ASSERT_EQ(::pipe(pids), 0);
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    ::close(pids[0]);
    pid_t started[3] = {-1, -1, -1};
    // Left running: the test kills this whole process instead.
    std::thread([&] {
      auto child = pp::spawn(bash("exec sleep 300"));
      if (child) started[0] = (new pp::Child(std::move(*child)))->pid();
      auto o = bash("(setsid sleep 300 & echo $!); exec sleep 300");
      o.stdout_mode = pp::Stdio::pipe();
      auto leaving = pp::spawn(std::move(o));
      if (!leaving) return;
      auto out = leaving->take_stdout();
      started[2] = static_cast<pid_t>(std::atol(read_line(out.get()).c_str()));
      (void)new pp::Child(std::move(*leaving));
    }).join();
    auto o = bash("exec sleep 300");
    o.life = pp::ChildLife::Independent;
    auto independent = pp::spawn(std::move(o));
    if (independent) started[1] = (new pp::Child(std::move(*independent)))->pid();
    (void)!::write(pids[1], started, sizeof started);
    ::pause();
    ::_exit(0);
  }
  ::close(pids[1]);
  pid_t started[3];
  ASSERT_EQ(::read(pids[0], started, sizeof started), static_cast<ssize_t>(sizeof started));
  ::close(pids[0]);
  for (pid_t pid : started) ASSERT_GT(pid, 0);
  const int ending = pidfd_of(started[0]);
  const int independent = pidfd_of(started[1]);
  const int left = pidfd_of(started[2]);
  ASSERT_GE(ending, 0);
  ASSERT_GE(independent, 0);
  ASSERT_GE(left, 0);
  EXPECT_FALSE(ends_within(ending, std::chrono::milliseconds(200)));  // its thread's end did not end it
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  EXPECT_TRUE(ends_within(ending, std::chrono::seconds(10)));
  EXPECT_TRUE(ends_within(left, std::chrono::seconds(10))) << "what left the session outlived the program";
  EXPECT_FALSE(ends_within(independent, std::chrono::milliseconds(200)));
  for (int fd : {ending, independent, left}) {
    ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    ::close(fd);
  }
}

TEST(Environment, SetReplacesUnsetRemoves) {
  pp::Environment env;
  env.set("A", "1");
  env.set("AB", "2");
  env.set("A", "3");
  env.unset("AB");
  EXPECT_EQ(env.entries(), std::vector<std::string>{"A=3"});
  EXPECT_EQ(env.get("A"), "3");
  EXPECT_EQ(env.get("AB"), std::nullopt);
}

}  // namespace
