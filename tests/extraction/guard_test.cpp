// The crash guard with real helper processes: answers and the jobs' own messages come back
// unchanged; a helper that crashes, passes a limit, answers garbage or calls what its filter
// refuses becomes the guard's sentence and one report line, and the next job still runs.
#include "extraction/guard.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>
#include <string>

#include "base/io_error.h"
#include "base/temp_home.h"
#include "base/unique_fd.h"
#include "extraction/eps.h"
#include "extraction/internal/guard_wire.h"
#include "platform/process/spawn.h"

namespace extraction {
namespace {

using namespace std::chrono_literals;

// Sends jobs through run_job to a separate helper process and checks the answer, the error
// sentence and the report on standard error. The guard's configuration is shared by the whole
// process, so the Guard fixture sets it before each test and resets it afterwards; tests outside
// the fixture that change it do so themselves. Tests of a failing job capture standard error
// around that one call, and several then run another job to show the guard has recovered. One test
// skips run_job and speaks the wire protocol to a helper it spawns.
std::filesystem::path build_dir() {
  const char* dir = std::getenv("AMBREL_BUILD_DIR");
  // Without the variable the helper is looked for below the working directory.
  return dir ? dir : ".";
}

// With the defaults a busy loop meets the 1 s wall limit long before 30 s of CPU time; the CPU
// test swaps the proportions.
GuardOptions test_options(std::chrono::milliseconds wall = 1s, std::chrono::seconds cpu = 30s) {
  GuardOptions o;
  o.limits.wall = wall;
  o.limits.cpu = cpu;
  // 256 × 2^20 = 268435456 bytes, far below the 3 GiB that the allocate job asks for.
  o.limits.memory_bytes = std::uint64_t{256} << 20;
  o.helper_program = build_dir() / "tests" / "extraction_guard_test_helper";
  return o;
}

base::Result<std::string> job(std::string_view name, std::string_view input = "x", std::string args = "{}") {
  JobRequest r;
  r.job = name;
  r.input = input;
  r.args = std::move(args);
  r.label = "Das Bild";
  // The echo job prints this number last, which shows that the limits reach the helper with the
  // request.
  r.limits.max_chars = 42;
  return run_job(r);
}

std::size_t report_lines(const std::string& err) {
  std::size_t n = 0;
  // `at` stops on the start of a match, so it has to move on by one or the same line would be
  // found forever.
  for (std::size_t at = 0; (at = err.find("guard_parse: caught a panic in Das Bild", at)) != std::string::npos; ++at)
    ++n;
  return n;
}

class Guard : public testing::Test {
 protected:
  void SetUp() override { configure_guard(test_options()); }
  void TearDown() override { configure_guard({}); }
};

TEST_F(Guard, AnswersAndOwnMessagesPassUnchanged) {
  // Larger than a socket's buffer both ways: neither side may wait on the other.
  std::string big(3'000'000, 'a');
  // One different byte at the far end: it can only come out in front if the whole input arrived
  // and was reversed.
  big.back() = 'z';
  auto reversed = job("reverse", big);
  ASSERT_TRUE(reversed) << reversed.error();
  EXPECT_EQ(reversed->size(), big.size());
  EXPECT_EQ(reversed->front(), 'z');
  // An empty answer is still an answer, not a failed job.
  EXPECT_EQ(job("reverse", "")->size(), 0u);
  auto echoed = job("echo", "bytes", R"({"sheet":"A"})");
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(*echoed, R"(bytes|{"sheet":"A"}|42)");
  // Arguments of any length reach the job beside its input, an empty input too.
  const std::string long_args = R"({"text":")" + std::string(std::size_t{5} << 20, 'b') + R"("})";
  for (std::string_view input : {std::string_view("bytes"), std::string_view()}) {
    auto long_echo = job("echo", input, long_args);
    ASSERT_TRUE(long_echo) << long_echo.error();
    EXPECT_EQ(*long_echo, std::string(input) + "|" + long_args + "|42");
  }
  // An error the job returns itself comes back word for word; the guard's own sentence is for jobs
  // that gave no usable reply.
  auto refused = job("refuse", "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "abgelehnt: x");
}

TEST_F(Guard, HelpersStayWarmBetweenJobs) {
  auto first = job("pid");
  auto second = job("pid");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  // Equal pids show that one helper served both jobs; this line shows that it is not the test
  // process.
  EXPECT_NE(std::to_string(::getpid()), *first);
}

TEST_F(Guard, EveryMisbehaviourIsTheSentenceOneReportAndTheNextJobRuns) {
  struct Case {
    std::string_view job;
    std::string_view reason;  // in the report line
  };
  const Case cases[] = {
      {"segfault", "the helper ended"},
      {"allocate", "the helper ended"},
      {"spin", "wall-clock limit of 1000 ms"},
      {"garbage", "malformed reply"},
      {"socket", "SIGSYS"},
      {"exec", "SIGSYS"},
      {"throws", "exit code 70"},
      {"no-such-job", "exit code 3"},
  };
  const std::string sentence = "Das Bild konnte nicht verarbeitet werden (beschädigt oder nicht unterstützt).";
  for (const Case& c : cases) {
    // Makes sure a working helper is there first, so the failure belongs to the job under test and
    // not to starting up.
    auto before = job("pid");
    ASSERT_TRUE(before) << c.job;
    // Capturing starts after the pid job and ends before the next one, so the count below covers
    // this single job.
    testing::internal::CaptureStderr();
    auto r = job(c.job);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r) << c.job << ": " << *r;
    EXPECT_EQ(r.error(), sentence) << c.job;
    EXPECT_EQ(report_lines(err), 1u) << c.job << "\n" << err;
    // The user's sentence is the same for every case; only the report line tells a signal, a
    // limit, a bad reply and an exit code apart.
    EXPECT_NE(err.find(c.reason), std::string::npos) << c.job << "\n" << err;
    auto after = job("pid");
    ASSERT_TRUE(after) << c.job << ": " << after.error();
  }
}

// The processes whose session is `sid`, from /proc.
std::vector<int> session_members(int sid) {
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only entries named entirely in digits are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process may end between the listing and this read; it is then skipped.
    if (!std::getline(stat, line)) continue;
    // After "pid (comm) ": state ppid pgrp session …
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // Cutting at the last ')' copes with names that contain spaces or brackets: from "812 (a) b) S
    // 1 812 812" the rest is "S 1 812 812", so the session is 812.
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int ppid = 0, pgrp = 0, session = 0;
    rest >> state >> ppid >> pgrp >> session;
    // A zombie has already ended and merely waits to be reaped, so it does not count as left over.
    if (session == sid && state != "Z") out.push_back(std::stoi(name));
  }
  return out;
}

TEST_F(Guard, ATimedOutHelperEndsWithEverythingItStarted) {
  auto pid = job("pid");
  ASSERT_TRUE(pid);
  testing::internal::CaptureStderr();
  auto r = job("fork-spin");  // the same warm helper takes it
  (void)testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  // The pid is used as a session id, which relies on the helper leading its own session. The
  // forked child belongs to it too, and both must be gone by the time run_job returns.
  EXPECT_EQ(session_members(std::stoi(*pid)), std::vector<int>{});
  EXPECT_TRUE(job("pid"));
}

TEST_F(Guard, HelpersWriteNoFiles) {
  base::TempDir dir;
  const std::string target = (dir.path() / "out").string();
  auto r = job("write", target);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "refused: File too large");
  // Opening succeeds and creates the file; it is the write that fails, so the file exists with no
  // bytes in it.
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
}

TEST_F(Guard, CpuTimeIsLimited) {
  // 20 s of wall time and 1 s of CPU time: a spinning job uses up the CPU limit first, and the
  // report must name that one.
  configure_guard(test_options(20s, 1s));
  testing::internal::CaptureStderr();
  auto r = job("spin");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_NE(err.find("CPU time limit"), std::string::npos) << err;
  EXPECT_TRUE(job("echo"));
}

TEST_F(Guard, OwnSentenceAndWallOverride) {
  JobRequest r;
  r.job = "spin";
  r.label = "Die E-Mail";
  r.site = "email_guard";
  r.crash_sentence = "Die E-Mail konnte nicht gelesen werden.";
  // Replaces the configured 1 s for this request alone, and the report has to show 300 ms.
  r.wall = 300ms;
  testing::internal::CaptureStderr();
  auto out = run_job(r);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Die E-Mail konnte nicht gelesen werden.");
  EXPECT_NE(err.find("email_guard: caught a panic in Die E-Mail"), std::string::npos) << err;
  EXPECT_NE(err.find("limit of 300 ms"), std::string::npos) << err;
}

TEST(GuardHelperProgram, MissingHelperIsTheSentence) {
  GuardOptions o = test_options();
  o.helper_program = build_dir() / "no-such-helper";
  configure_guard(o);
  testing::internal::CaptureStderr();
  auto r = job("echo");
  (void)testing::internal::GetCapturedStderr();
  // Reset before the assertions, because a failing ASSERT leaves the test at once and later tests
  // would inherit the missing helper.
  configure_guard({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Das Bild konnte nicht verarbeitet werden (beschädigt oder nicht unterstützt).");
}

TEST(GuardHelperProgram, TakesOnlySealedInput) {
  // The helper's own side of the protocol: a request whose memfd could still change is refused.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  base::UniqueFd ours(pair[0]), theirs(pair[1]);
  platform::process::SpawnOptions spawn;
  spawn.program = (build_dir() / "tests" / "extraction_guard_test_helper").string();
  spawn.args = {"--serve", "--memory-bytes", "268435456", "--cpu-seconds", "30"};
  spawn.env = platform::process::Environment::inherit();
  // The helper talks over its standard input, so one end of the socket pair becomes descriptor 0.
  spawn.stdin_mode = platform::process::Stdio::from_fd(theirs.get());
  spawn.stderr_mode = platform::process::Stdio::inherit();
  auto child = platform::process::spawn(std::move(spawn));
  ASSERT_TRUE(child);
  // The test must not keep a copy of the helper's end, or the connection would stay open after the
  // helper is gone.
  theirs.reset();
  // Created without MFD_ALLOW_SEALING, so it carries no seal against writing.
  base::UniqueFd input(::memfd_create("unsealed", MFD_CLOEXEC));
  ASSERT_EQ(base::write_all(input.get(), "bytes"), 0);
  // The 5 matches the five bytes just written, and the job name is one the helper knows.
  ASSERT_EQ(guard_wire::send_request(ours.get(), guard_wire::encode_request({"echo", {}, 5}), input.get()), 0);
  ::shutdown(ours.get(), SHUT_WR);  // a helper that took the job would answer, then end cleanly
  // It ends without an answer (exit code 3: a bad request).
  auto status = child->reap();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 3);
}

TEST(Eps, RecognisedByExtensionOrHeader) {
  struct Case {
    std::string_view bytes;
    std::optional<std::string_view> ext;
    bool eps;
  };
  // Extensions match in lower case only, so "EPS" with no bytes is refused. A known header wins
  // over a foreign extension such as "bin", while "%!P" is too short to count as one.
  const Case cases[] = {
      {"", "eps", true},
      {"", "epsf", true},
      {"", "epsi", true},
      {"", "ps", true},
      {"", "EPS", false},
      {"%!PS-Adobe-3.0", std::nullopt, true},
      {"%!P", std::nullopt, false},
      {"\xC5\xD0\xD3\xC6rest", "bin", true},
      {"GIF89a", "gif", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extraction::is_eps(c.bytes, c.ext), c.eps) << c.bytes << " " << c.ext.value_or("-");
}

}  // namespace
}  // namespace extraction
