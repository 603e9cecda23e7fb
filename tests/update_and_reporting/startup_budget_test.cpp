// The 30 s budget of the start-up check, on a fake clock, in a real per-user tree: the test binary
// copies itself into a temp prefix (lib/ambrel-desktop/0.16.5/bin, `current` naming it) and runs
// the disabled case below from there, as an unprivileged user when CI runs as root, because a
// root-owned tree is managed and never updated.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/clock.h"
#include "base/temp_home.h"
#include "support/fake_backend.h"
#include "support/line_child.h"
#include "support/wait_until.h"
#include "update_and_reporting/auto_update.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Used as both user and group id when the tests run as root.
constexpr uid_t kNobody = 65534;
// Both texts are searched for in the child's stderr, so they must match the logged lines character
// for character.
constexpr std::string_view kBudgetLine = "[auto-update] startup check over budget, showing the app without it";
constexpr std::string_view kSkipLine = "[auto-update] startup install skipped: startup check took too long";

// A file that cannot be opened reads as empty, which lets the wait loops poll without a separate
// check for existence.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a shell command inside `cwd` with its output discarded; a non-zero status fails the test
// and names the command.
void run(const std::string& command, const fs::path& cwd) {
  const std::string line = "cd '" + cwd.string() + "' && " + command + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(line.c_str()), 0) << command;
}

// Hands a tree to the unprivileged user, and does nothing unless running as root. lchown changes a
// link itself, so `current` is not followed. Files created later are not covered, so call it last.
void chown_tree(const fs::path& root) {
  if (::geteuid() != 0) return;
  ASSERT_EQ(::lchown(root.c_str(), kNobody, kNobody), 0);
  for (const auto& e : fs::recursive_directory_iterator(root))
    ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0);
}

// Runs inside the tree (see the parent below); AMBREL_BUDGET_WORK names the shared folder.
TEST(StartupBudgetInTree, DISABLED_HangingCheck) {
  // The parent sets both variables between fork and exec; without them this case stops here.
  const char* work_env = std::getenv("AMBREL_BUDGET_WORK");
  const char* port = std::getenv("AMBREL_BUDGET_PORT");
  ASSERT_TRUE(work_env && port);
  const fs::path work = work_env;
  const fs::path own = work / "child";
  fs::create_directories(own / "data");
  const auto key = read_text(work / "key.pub");
  nlohmann::json switch_file = {
      {"endpoint", std::string("https://127.0.0.1:") + port + "/check"},
      {"pubkey", base::base64_encode({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()})},
      {"caFile", (work / "ca.pem").string()}};
  std::ofstream(own / "switch.json") << switch_file.dump();
  ASSERT_EQ(::chmod((own / "switch.json").c_str(), 0600), 0);
  ::setenv("AMBREL_TEST_UPDATER", (own / "switch.json").c_str(), 1);

  auto stage = update_and_reporting::open_stage(own / "data", update_and_reporting::CreateStage::Yes);
  ASSERT_TRUE(stage) << stage.error();
  // Records 0.17.0, which is newer than the 0.16.5 bundle this binary runs from, but puts no
  // package beside it.
  ASSERT_TRUE(update_and_reporting::write_meta(stage->get(), {"0.17.0", "c2ln", 10, 0}));

  // Declared outside the block below so that it outlives the app and its timers. It is installed
  // before startup so that the budget is measured on fake time from the beginning.
  base::FakeClock clock;
  base::set_clock_for_testing(&clock);
  // Counts calls of the reveal callback; atomic because the callback need not run on this thread.
  std::atomic<int> reveals{0};
  {
    test_support::FakeBackend backend({"main"});
    framework::AppPaths paths;
    paths.data_dir = own / "data";
    framework::App app(paths, &backend);
    app.states().manage(std::make_shared<update_and_reporting::AutoUpdateState>(), "AutoUpdateState");
    update_and_reporting::startup(app, [&](framework::App&) { reveals.fetch_add(1); });
    // Checked right after startup returns, so an early exit is reported as such and not as a
    // timeout in the wait that follows.
    ASSERT_EQ(app.state<update_and_reporting::AutoUpdateState>()->startup_phase.load(), 1) << "startup gave up early";
    // The check is at the server, which holds it; the budget is a timer on the clock, and
    // advance() returns once what it made due has run.
    ASSERT_TRUE(test_support::wait_until([&] { return !read_text(work / "requests.log").empty(); }, 20s));
    // 29 s must not be enough and 29 + 1 = 30 s must be, which pins the limit to the second
    // without really waiting.
    clock.advance(29s);
    EXPECT_EQ(reveals.load(), 0) << "revealed before 30 s";
    clock.advance(1s);
    EXPECT_EQ(reveals.load(), 1);
    // Creating the file whose path the server was given lets the held answer go. It must come
    // after the reveal, or the answer would not be late.
    std::ofstream(work / "release") << "go";
    std::fflush(stderr);
    ASSERT_TRUE(test_support::wait_until(
        [&] {
          // stderr was redirected to this file before exec, so the process reads back its own log;
          // the flush pushes out anything still buffered.
          std::fflush(stderr);
          return read_text(own / "stderr").find(kSkipLine) != std::string::npos;
        },
        20s));
    std::this_thread::sleep_for(200ms);  // time for a second reveal, which must not come
    EXPECT_EQ(reveals.load(), 1) << "revealed twice";
  }
  // The app is gone by now, so nothing still uses the fake clock when it is taken away.
  base::set_clock_for_testing(nullptr);
}

// The parent half: it makes the certificates, the signing key, the server that holds its answer
// and the installed tree, then runs the case above in a child and judges it by exit status and
// log.
TEST(StartupBudget, AHangingCheckShowsTheAppAfterThirtySecondsAndItsLateAnswerIsSkipped) {
  base::TempDir temp;
  const fs::path work = temp.path() / "work";
  fs::create_directories(work);
  run("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=Test-CA "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign",
      work);
  run("openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1", work);
  // TLS clients match an IP address against the subjectAltName, so the common name in the request
  // is not enough.
  std::ofstream(work / "ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
  run("openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
      "-extfile ext.cnf",
      work);
  run("minisign -G -W -p key.pub -s key.sec", work);
  // Starts empty; the child waits for it to gain content as the sign that its request has arrived.
  std::ofstream(work / "requests.log") << "";

  test_support::LineChild server({"/usr/bin/python3", std::string(AMBREL_TEST_SOURCE_DIR) + "/held_https_server.py",
                                  (work / "server.pem").string(), (work / "server.key").string(),
                                  (work / "release").string(), (work / "requests.log").string()});
  ASSERT_TRUE(server.line().starts_with("PORT ")) << server.line();
  // Drops the five characters of "PORT ", so "PORT 8443" gives "8443".
  const std::string port = server.line().substr(5);

  const fs::path prefix = temp.path() / "prefix";
  const fs::path bundle = prefix / "lib" / "ambrel-desktop" / "0.16.5";
  fs::create_directories(bundle / "bin");
  std::ofstream(bundle / "version") << "0.16.5\n";
  // A copy, not a link: /proc/self/exe resolves links, so a linked binary would see itself in the
  // build folder instead of in this tree.
  fs::copy_file("/proc/self/exe", bundle / "bin" / "ambrel-desktop");
  fs::permissions(bundle / "bin" / "ambrel-desktop", fs::perms(0755));
  fs::create_directory_symlink("0.16.5", prefix / "lib" / "ambrel-desktop" / "current");
  // The child may run as another user and needs search permission on each folder along the way.
  for (const auto& p : {temp.path(), work, prefix}) fs::permissions(p, fs::perms(0755));
  // Ownership changes after the files are in place, because a tree still owned by root would not
  // be updated.
  chown_tree(prefix);
  chown_tree(work);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, since after setuid the process may no longer change it. The child
    // leaves through _exit so that the parent's exit handlers do not run twice.
    if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(3);
    // Made by the child after it has dropped root, so the folder and the log in it belong to the
    // user that writes them.
    fs::create_directories(work / "child");
    int err = ::open((work / "child" / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // dup2 does not copy the close-on-exec flag, so descriptor 2 survives exec while `err` closes.
    if (err < 0 || ::dup2(err, 2) < 0) ::_exit(4);
    ::setenv("AMBREL_BUDGET_WORK", work.c_str(), 1);
    ::setenv("AMBREL_BUDGET_PORT", port.c_str(), 1);
    ::setenv("HOME", (work / "child").c_str(), 1);
    const std::string program = (bundle / "bin" / "ambrel-desktop").string();
    ::execl(program.c_str(), program.c_str(), "--gtest_also_run_disabled_tests",
            "--gtest_filter=StartupBudgetInTree.DISABLED_HangingCheck", static_cast<char*>(nullptr));
    ::_exit(5);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Read after waitpid, when the log is complete, so that each failure below can print it.
  const auto err = read_text(work / "child" / "stderr");
  // Exit codes 3, 4 and 5 mean the child failed before the test ran: at changing user, redirecting
  // stderr or exec.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << err;
  const auto budget = err.find(kBudgetLine);
  const auto skip = err.find(kSkipLine);
  ASSERT_NE(budget, std::string::npos) << err;
  ASSERT_NE(skip, std::string::npos) << err;
  // The order proves the case: the app was shown first, and the late answer was turned away
  // afterwards.
  EXPECT_LT(budget, skip) << err;
}

}  // namespace
