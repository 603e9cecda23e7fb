// Real local runs: bubblewrap with the sandbox helper, Debian's python3 laid out as the installed
// local component. Skipped (77) where bubblewrap cannot make its namespaces.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/temp_home.h"
#include "doc_runtime/doc_runtime_state.h"
#include "doc_runtime/install/install.h"
#include "doc_runtime/local/internal/execute.h"
#include "doc_runtime/local/internal/selftest.h"
#include "doc_runtime/local/internal/spec.h"
#include "doc_runtime/run/internal/capped_buffer.h"
#include "doc_runtime/sessions/session.h"
#include "support/wait_until.h"

namespace doc_runtime::local {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Set by the build as a macro; the tests pass it to `execute` and `run_in`.
const fs::path kHelper = AMBREL_DOC_SANDBOX_HELPER;

// Starts a real sandbox, because an installed bubblewrap may still be denied its namespaces by the
// system. The static makes this happen once per process.
void require_sandbox() {
  static const bool works = [] {
    if (!sandbox_available() || !fs::exists("/usr/bin/python3")) return false;
    return std::system(
               "/usr/bin/bwrap --unshare-all --die-with-parent --ro-bind /usr /usr --symlink usr/bin /bin "
               "--symlink usr/lib /lib --symlink usr/lib64 /lib64 --proc /proc --dev /dev /usr/bin/true "
               ">/dev/null 2>&1") == 0;
  }();
  if (!works) {
    std::fprintf(stderr, "skipped: bubblewrap cannot make its sandbox here\n");
    // Ends the whole process at once, without destructors, so tests that would follow in it do not
    // run either. The message above still appears, because stderr is not held back in a buffer.
    std::_Exit(77);
  }
}

// A runtime root with the local component (bin/python3 → Debian's python3) and one session.
struct Runtime {
  base::TempDir tmp;
  // `canonical` resolves links in the temporary path and needs an existing one, so the folder that
  // is not there yet is appended afterwards.
  fs::path root = fs::canonical(tmp.path()) / "doc-runtime";
  // The version is only a label and need not match the system's Python. The soffice test writes
  // the same text into its self-test record.
  install::InstalledLocal installed{"3.11-test", root / "local/3.11-test", root / "local/3.11-test/bin/python3", 0};
  paths::SessionPaths session{root / "sessions/c1", root / "sessions/c1/uploads", root / "sessions/c1/outputs",
                              root / "sessions/c1/tmp", root / "sessions/c1/skills"};
  Runtime() {
    // Comes before any folder is made. Building a `Runtime` is thus what guards a test, and each
    // test here starts with it or has it near the start.
    require_sandbox();
    fs::create_directories(installed.dir / "bin");
    // The link points out of the component's folder, so it resolves in the sandbox only because
    // the system's `/usr` is visible there.
    fs::create_symlink("/usr/bin/python3", installed.entry);
    for (const auto& p : {session.uploads, session.outputs, session.tmp, session.skills}) fs::create_directories(p);
  }
  // The same folders as `session`, in the record type that `run_in` takes; `skills_copy` is the
  // skills folder itself.
  session::Session session_record() const {
    session::Session s;
    s.root = session.dir;
    s.uploads = session.uploads;
    s.outputs = session.outputs;
    s.tmp = session.tmp;
    s.skills = session.skills;
    s.skills_copy = session.skills;
    return s;
  }
  SandboxSpec spec(Program program, std::vector<std::string> args, std::optional<fs::path> soffice = std::nullopt) {
    auto s = build_spec(component_of(installed), session, program, std::move(args), session.dir, soffice, std::nullopt);
    EXPECT_TRUE(s) << s.error().message;
    return *s;
  }
  // Goes straight to `execute`, without the request, the conversation and the shared state that
  // `run_in` works with.
  std::expected<run::RunOutput, DocRuntimeError> python(const std::string& code,
                                                        std::chrono::nanoseconds timeout = 60s) {
    return execute(spec(Program::Python, {"-c", code}), timeout, std::nullopt, kHelper);
  }
};

TEST(LocalRun, ExitCodeOutputAndTheWholeEnvironment) {
  Runtime rt;
  // In `/proc/self/environ` every variable ends with one zero byte, so the count printed is the
  // number of variables: 15. One more or one fewer passed into the sandbox changes it.
  auto out = rt.python(
      "import sys; print(open('/proc/self/environ','rb').read().count(b'\\0')); "
      "print('err', file=sys.stderr); sys.exit(3)");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(out->stdout_text, "15\n");
  EXPECT_EQ(out->stderr_text, "err\n");
  EXPECT_FALSE(out->timed_out);
  EXPECT_FALSE(out->truncated);
  EXPECT_FALSE(out->oom_killed);

  // A program killed by a signal is reported as 128 plus its number, here 143, and not as an error
  // of the run.
  auto killed = rt.python("import os, signal; os.kill(os.getpid(), signal.SIGTERM)");
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->exit_code, 128 + SIGTERM);
}

TEST(LocalRun, LongOutputIsCappedWithTheOmissionNote) {
  Runtime rt;
  auto out = rt.python("import sys; sys.stdout.write('x' * 100000)");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->truncated);
  // Of 100,000 bytes the note reports 69,280 as left out, so 30,720 (30 KiB) are kept. Cutting the
  // output does not change the exit code.
  EXPECT_NE(out->stdout_text.find(run::omission_note(69'280)), std::string::npos);
  EXPECT_EQ(out->exit_code, 0);
}

TEST(LocalRun, TheSandboxHoldsFromInside) {
  base::TempHome home;  // the test's own HOME, with a key in it
  Runtime rt;
  fs::create_directories(home.home() / ".ssh");
  std::ofstream(home.home() / ".ssh/id_rsa") << "secret";
  // A listener that really exists on the host, so a failed connection inside comes from the
  // sandbox and not from an empty port. The kernel picks the port, read back below, and completes
  // connections up to the backlog without an `accept`.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  // A working program with its execute bit set, so a refusal to start it cannot come from the
  // file's own mode.
  fs::copy_file("/usr/bin/true", rt.session.outputs / "t");
  fs::permissions(rt.session.outputs / "t", fs::perms::owner_all);

  // `attempt` stores `ok` or the name of the exception, so a refused step does not end the script
  // and one run answers all questions. The raw system call numbers are those of x86-64.
  const std::string script = R"(
import json, os, socket, subprocess, sys, errno
home, port, pid, outputs, session = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
r = {}
def attempt(name, fn):
    try:
        fn(); r[name] = 'ok'
    except Exception as e:
        r[name] = type(e).__name__
attempt('read_key', lambda: open(home + '/.ssh/id_rsa').read())
attempt('write_home', lambda: open(home + '/x', 'w').write('x'))
attempt('write_session', lambda: open(session + '/x', 'w').write('x'))
attempt('write_tmp', lambda: open('/tmp/x', 'w').write('x'))
attempt('write_outputs', lambda: open(outputs + '/ok.txt', 'w').write('x'))
attempt('tcp', lambda: socket.create_connection(('127.0.0.1', port), timeout=3))
r['proc'] = os.path.exists('/proc/%d' % pid)
try:
    os.kill(pid, 0); r['kill'] = 'ok'
except OSError as e:
    r['kill'] = errno.errorcode[e.errno]
attempt('exec_outputs', lambda: subprocess.run([outputs + '/t'], check=True))
import ctypes
libc = ctypes.CDLL(None, use_errno=True)
def errno_of(rc):
    return 'ok' if rc >= 0 else errno.errorcode[ctypes.get_errno()]
r['keyctl'] = errno_of(libc.syscall(250, 0, -3, 0))  # KEYCTL_GET_KEYRING_ID of the session keyring
r['unshare'] = errno_of(libc.unshare(0x00020000))   # CLONE_NEWNS
r['ptrace'] = errno_of(libc.ptrace(16, 1, 0, 0))     # PTRACE_ATTACH to the sandbox's first process
# TIOCSTI on stdin (the null device: ENOTTY when let through), also with bits above the 32 the
# kernel reads.
for name, request in (('tiocsti', 0x5412), ('tiocsti_high', 0x5412 | (1 << 32))):
    r[name] = errno_of(libc.syscall(16, 0, ctypes.c_ulong(request), ctypes.c_char_p(b'x')))  # ioctl
print(json.dumps(r))
)";
  // Home, port and process id are handed over as arguments, since the script could not learn the
  // host's values from inside. The port is converted to host byte order first.
  auto out = execute(
      rt.spec(Program::Python, {"-c", script, home.home().string(), std::to_string(ntohs(addr.sin_port)),
                                std::to_string(::getpid()), rt.session.outputs.string(), rt.session.dir.string()}),
      60s, std::nullopt, kHelper);
  ::close(listener);
  ASSERT_TRUE(out) << out.error().message;
  // Checked before parsing: a script that broke off prints no JSON, and its stderr tells why.
  ASSERT_EQ(out->exit_code, 0) << out->stderr_text;
  const auto r = nlohmann::json::parse(out->stdout_text);
  // Where a path may be either hidden or read-only, the kind of exception is left open and only
  // success is ruled out.
  EXPECT_NE(r["read_key"], "ok");
  EXPECT_NE(r["write_home"], "ok");
  EXPECT_NE(r["write_session"], "ok");
  EXPECT_NE(r["write_tmp"], "ok");
  EXPECT_EQ(r["write_outputs"], "ok");  // the control: the writable place works
  EXPECT_NE(r["tcp"], "ok");
  EXPECT_EQ(r["proc"], false);
  // "No such process" and not "not permitted": the host's process does not exist in the sandbox's
  // view at all.
  EXPECT_EQ(r["kill"], "ESRCH");
  EXPECT_EQ(r["exec_outputs"], "PermissionError");
  EXPECT_EQ(r["keyctl"], "EPERM");
  EXPECT_EQ(r["unshare"], "EPERM");
  EXPECT_EQ(r["ptrace"], "EPERM");
  // On the null device a request that got through would give ENOTTY, so EPERM shows that it was
  // stopped earlier. The second form must not slip past a comparison of all 64 bits.
  EXPECT_EQ(r["tiocsti"], "EPERM");
  EXPECT_EQ(r["tiocsti_high"], "EPERM");
  // Looks from the host as well, so the result does not rest on the script's own report alone.
  EXPECT_FALSE(fs::exists(home.home() / "x"));
  EXPECT_FALSE(fs::exists(rt.session.dir / "x"));
}

// Whether a process whose command line holds `marker` runs on the host.
bool host_process_with(std::string_view marker) {
  // Arguments in `cmdline` are separated by zero bytes, so the marker has to lie within one
  // argument. An entry that is no process, or one that has ended meanwhile, reads as empty and
  // does not match. The test's own id is left out.
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)), {});
    if (cmd.find(marker) != std::string::npos && e.path().filename() != std::to_string(::getpid())) return true;
  }
  return false;
}

TEST(LocalRun, TimeOutKillsTheWholeTree) {
  Runtime rt;
  const auto started = std::chrono::steady_clock::now();
  // Builds a tree of Python, a shell and two sleepers, one of them in the background. The odd
  // duration serves as the marker that `host_process_with` looks for.
  auto out = rt.python(
      "import subprocess, time; subprocess.Popen(['/bin/sh', '-c', 'sleep 987.654 & sleep 987.654']); "
      "time.sleep(987)",
      1000ms);
  ASSERT_TRUE(out) << out.error().message;
  // Running out of time is a result and not an error: `timed_out` is set and there is no exit
  // code. The bound of 8 seconds leaves room for the clean-up after the limit of one second.
  EXPECT_TRUE(out->timed_out);
  EXPECT_EQ(out->exit_code, std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  EXPECT_GE(out->duration_ms, 1000U);
  EXPECT_FALSE(host_process_with("987.654"));
}

TEST(LocalRun, WhatTheProgramLeftBehindDiesWithIt) {
  Runtime rt;
  const auto started = std::chrono::steady_clock::now();
  // A background sleeper keeps stdout open after the program has exited.
  auto out = rt.python("import subprocess; subprocess.Popen(['/bin/sleep', '876.543']); print('done')");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(out->stdout_text, "done\n");
  EXPECT_FALSE(out->timed_out);
  // Waiting for the end of stdout would take as long as the sleeper, over 14 minutes. The run has
  // to end with the program and still deliver what it had printed.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_FALSE(host_process_with("876.543"));
}

// Both limits end in 137, which is 128 + 9 for SIGKILL; `oom_killed` tells them apart. Without a
// limit either program would sleep 30 seconds and exit with 0, well inside the 60 seconds allowed.
TEST(LocalRun, MemoryAndProcessLimitsKillTheTree) {
  Runtime rt;
  // 2.5 GB touched, page by page.
  auto oom = rt.python(
      "import time\nb = bytearray(2_500_000_000)\nfor i in range(0, len(b), 4096): b[i] = 1\ntime.sleep(30)", 60s);
  ASSERT_TRUE(oom) << oom.error().message;
  EXPECT_TRUE(oom->oom_killed);
  EXPECT_EQ(oom->exit_code, 137);
  EXPECT_FALSE(oom->timed_out);

  auto many = rt.python(
      "import subprocess, time\nps = [subprocess.Popen(['/bin/sleep', '30']) for _ in range(70)]\ntime.sleep(30)", 60s);
  ASSERT_TRUE(many) << many.error().message;
  EXPECT_EQ(many->exit_code, 137);
  EXPECT_FALSE(many->oom_killed);
}

TEST(LocalRun, SlotsCancelAndBusy) {
  Runtime rt;
  DocRuntimeState state;
  const auto session = rt.session_record();
  // All conversations share one session folder here; it is the conversation id that the limit per
  // conversation goes by.
  const auto request = [&](std::string call, std::string conversation, std::string code) {
    run::RunRequest r;
    r.call_id = std::move(call);
    r.conversation_id = std::move(conversation);
    r.program = Program::Python;
    r.args = {"-c", std::move(code)};
    r.host_cwd = rt.session.dir;
    r.timeout = 60s;
    return r;
  };
  // Two of one conversation, then a third of it is busy while another conversation's is admitted.
  std::vector<std::future<std::expected<run::RunOutput, DocRuntimeError>>> sleepers;
  const auto sleeper = [&](std::string call, std::string conv) {
    // `call` and `conv` are copied because they end with this call while the thread goes on. The
    // rest is held by reference and outlives the threads, whose results are collected further
    // down.
    sleepers.push_back(std::async(std::launch::async, [&, call, conv] {
      return run_in(rt.root, state, rt.installed, session, request(call, conv, "import time; time.sleep(60)"), kHelper);
    }));
  };
  sleeper("a1", "A");
  sleeper("a2", "A");
  const auto wait_for_slots = [](std::size_t n) {
    // Generous: a loaded machine may take long to get to the slot.
    (void)test_support::wait_until([&] { return active_run_count() >= n; }, 60s);
    // Checked exactly after the wait, so one run too many is noticed as well.
    ASSERT_EQ(active_run_count(), n);
  };
  // The threads start in no fixed order, so both must hold their slots before the third run is
  // tried. Otherwise it could be admitted in place of one of them.
  wait_for_slots(2);
  auto third = run_in(rt.root, state, rt.installed, session, request("a3", "A", "pass"), kHelper);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().code, DocErrorCode::Busy);
  EXPECT_EQ(third.error().message, "Es laufen bereits zu viele Ausführungen. Bitte warte, bis eine fertig ist.");
  sleeper("b1", "B");
  sleeper("c1", "C");
  wait_for_slots(4);
  // D has no run of its own, so this refusal comes from the total: two of A, one of B and one of C
  // make four.
  auto fifth = run_in(rt.root, state, rt.installed, session, request("d1", "D", "pass"), kHelper);
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().code, DocErrorCode::Busy);

  // A cancel during the run ends it with `cancelled`, and its slot is free again.
  // (A run not yet registered takes the cancel when it registers.)
  for (const char* id : {"a1", "a2", "b1", "c1"}) (void)state.cancels.cancel(id);
  for (auto& f : sleepers) {
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, DocErrorCode::Cancelled);
    EXPECT_EQ(r.error().message, "Die Ausführung wurde abgebrochen.");
  }
  // A refused start description frees its slot too.
  EXPECT_EQ(active_run_count(), 0U);
  // Three rounds, one more than A may hold at a time. If a refusal kept its slot, the third would
  // report `Busy` instead of `ProgramNotAllowed`.
  for (int i = 0; i < 3; ++i) {
    auto r = request("x", "A", "");
    r.program = Program::Bash;
    auto bash = run_in(rt.root, state, rt.installed, session, std::move(r), kHelper);
    ASSERT_FALSE(bash);
    EXPECT_EQ(bash.error().code, DocErrorCode::ProgramNotAllowed);
  }
  EXPECT_EQ(active_run_count(), 0U);
  auto again = run_in(rt.root, state, rt.installed, session, request("a4", "A", "print(1)"), kHelper);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->stdout_text, "1\n");

  // A cancel before the run registers is applied as soon as it does.
  EXPECT_FALSE(state.cancels.cancel("early"));
  auto early =
      run_in(rt.root, state, rt.installed, session, request("early", "A", "import time; time.sleep(60)"), kHelper);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().code, DocErrorCode::Cancelled);
}

TEST(LocalRun, SofficeRunsOnlyWithARecordedSelfTestOfThisVersion) {
  Runtime rt;
  if (!fs::exists("/usr/bin/soffice")) {
    std::fprintf(stderr, "skipped: LibreOffice is not installed\n");
    std::_Exit(77);
  }
  DocRuntimeState state;
  std::ofstream(rt.session.uploads / "x.txt") << "Hallo";
  // Builds session record and request anew for each call, so the attempts differ only in what
  // `selftest.json` says at that moment.
  const auto convert = [&] {
    run::RunRequest r;
    r.call_id = "so";
    r.conversation_id = "c1";
    r.program = Program::Soffice;
    r.args = {"--convert-to", "pdf", "--outdir", rt.session.outputs.string(), (rt.session.uploads / "x.txt").string()};
    r.host_cwd = rt.session.dir;
    r.timeout = 120s;
    return run_in(rt.root, state, rt.installed, rt.session_record(), std::move(r), kHelper);
  };
  const auto record = [&](std::string_view version, bool ok, std::string_view path) {
    // Replaces the whole file, so no member of an earlier record stays behind.
    std::ofstream(rt.root / "selftest.json")
        << nlohmann::json{{"local", {{"version", version}, {"sofficeOk", ok}, {"sofficePath", path}}}}.dump();
  };
  // Each row breaks one condition and keeps the other two: a different version, a failed check, a
  // path that does not exist. All three give the same error code.
  for (const auto& [version, ok, path] :
       std::vector<std::tuple<std::string, bool, std::string>>{{"old", true, "/usr/bin/soffice"},
                                                               {"3.11-test", false, "/usr/bin/soffice"},
                                                               {"3.11-test", true, "/usr/bin/gone-soffice"}}) {
    record(version, ok, path);
    auto refused = convert();
    ASSERT_FALSE(refused) << version;
    EXPECT_EQ(refused.error().code, DocErrorCode::SofficeUnavailable) << version << ok << path;
  }
  record("3.11-test", true, "/usr/bin/soffice");
  auto out = convert();
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->exit_code, 0) << out->stderr_text;
  // Looks for the file on the host: the converter takes the name from `x.txt`, and the outputs
  // folder is where the sandbox lets it write.
  EXPECT_GT(fs::file_size(rt.session.outputs / "x.pdf"), 0U);
}

}  // namespace
}  // namespace doc_runtime::local
