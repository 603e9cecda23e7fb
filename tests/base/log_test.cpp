/*
 * Checks the log's line format, its behaviour with many threads, its debug switch, and the
 * rotation of log files. LogCapture collects lines inside the process, while a pipe put in place
 * of fd 2 shows the bytes that really arrive on stderr. The debug switch is read once per process,
 * so its test starts this same program again with a filter and a chosen environment. The rotation
 * tests work on small files in a temporary folder of their own.
 */
#include "base/log.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

#include "base/log_capture.h"
#include "base/log_rotation.h"
#include "base/temp_home.h"
#include "support/shell.h"
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

TEST(LogTest, LinesCarryTheTagAndNoNewline) {
  base::LogCapture captured;
  base::log("watcher", "started 3 watches");
  base::log_line("panic line as is");
  // An empty tag and an empty text still give the brackets and the space after them.
  base::log("", "");
  EXPECT_EQ(captured.lines(), (std::vector<std::string>{"[watcher] started 3 watches", "panic line as is", "[] "}));
}

// Reads everything written to fd 2 while `body` runs.
std::string capture_stderr(const std::function<void()>& body) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // Keeps the real stderr open under another number, so that it can be put back after the body.
  const int saved = ::dup(STDERR_FILENO);
  std::string out;
  // Reading has to run beside the body: a pipe holds only a limited amount, and the thread test
  // writes nearly 1 MB (3200 lines of over 300 bytes). Without a reader the writers would block
  // forever.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  });
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  // Threads started by the body must be joined before it returns, since fd 2 is switched back
  // right after.
  body();
  ::dup2(saved, STDERR_FILENO);  // the last write end closes here, so the reader sees EOF
  ::close(saved);
  // The reader thread fills `out`, so the text is complete only after this join.
  reader.join();
  ::close(fds[0]);
  return out;
}

TEST(LogTest, LinesFromManyThreadsNeverInterleaveOnStderr) {
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  const std::string filler(300, 'x');
  std::string out = capture_stderr([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) base::log("t" + std::to_string(t), std::to_string(i) + " " + filler);
      });
    for (auto& th : threads) th.join();
  });

  // A whole line is "[t<thread>] <index> <filler>"; any interleaving breaks that shape.
  auto parse = [&](const std::string& line, int& t, int& i) {
    int used = 0;
    // %n stores how many characters were read and does not count in the return value, so 2 means
    // both numbers were found. A `used` of 0 means the match stopped before %n.
    if (std::sscanf(line.c_str(), "[t%d] %d %n", &t, &i, &used) != 2 || used == 0) return false;
    return t >= 0 && t < kThreads && line.compare(static_cast<std::size_t>(used), std::string::npos, filler) == 0;
  };
  // The next index expected from each thread. Lines of different threads may come in any order,
  // but those of one thread must count up.
  std::vector<int> next(kThreads, 0);
  std::size_t start = 0, count = 0;
  while (start < out.size()) {
    auto end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated last line";
    std::string line = out.substr(start, end - start);
    int t = 0, i = 0;
    ASSERT_TRUE(parse(line, t, i)) << line.substr(0, 80);
    EXPECT_EQ(i, next[t]++);  // each thread's lines arrive whole and in order
    ++count;
    start = end + 1;
  }
  // Catches lines lost whole, which the checks in the loop would miss at the end of a thread's
  // output.
  EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kLines));
}

// Run by DebugLinesFollowTheEnvironmentReadOnce in a child process with a chosen AMBREL_LOG.
TEST(LogTest, DebugProbe) {
  if (std::getenv("AMBREL_BASE_DEBUG_PROBE") == nullptr) GTEST_SKIP() << "child-process helper";
  const bool at_start = base::debug_enabled();
  base::log_debug("probe", "first");
  ::setenv("AMBREL_LOG", at_start ? "info" : "debug", 1);
  // The variable now says the opposite of what it said at the start, so an unchanged answer shows
  // that it was not read again.
  EXPECT_EQ(base::debug_enabled(), at_start);
  base::log_debug("probe", "second");
}

TEST(LogTest, DebugLinesFollowTheEnvironmentReadOnce) {
  // Resolved here, because inside the shell command /proc/self/exe would name another program.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  struct Case {
    const char* env;
    std::string want;
  };
  // Only the exact lower-case "debug" turns the lines on. The last row leaves the variable unset,
  // since `env -u` removes an inherited one.
  const Case cases[] = {
      {"AMBREL_LOG=debug", "[probe] first\n[probe] second\n"},
      {"AMBREL_LOG=info", ""},
      {"AMBREL_LOG=Debug", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // The order of the redirections matters: stderr first goes to the captured stdout, and then
    // stdout is dropped. So the test report disappears and only log lines stay.
    const std::string command = std::string("env -u AMBREL_LOG AMBREL_BASE_DEBUG_PROBE=1 ") + c.env + " '" + self +
                                "' --gtest_filter=LogTest.DebugProbe 2>&1 >/dev/null";
    const auto child = test_support::run_shell(command);
    EXPECT_EQ(child.status, 0) << c.env;
    EXPECT_EQ(child.out, c.want) << c.env;
  }
}

}  // namespace

namespace {

// Gives an empty text for a file that cannot be opened, so a test that needs to know whether a
// file is there asks separately.
std::string file_text(const std::filesystem::path& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

void put(const std::filesystem::path& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

TEST(LogRotation, MovesEachGenerationAlongAndDropsTheOldest) {
  base::TempDir tmp;
  const auto log = tmp.path() / "x.log";
  put(log, "now");
  put(tmp.path() / "x.log.1", "older");
  put(tmp.path() / "x.log.2", "oldest");
  // With two generations, "oldest" is overwritten by "older", "now" becomes x.log.1, and no new
  // x.log is made.
  base::rotate_log(log, 2);
  EXPECT_FALSE(std::filesystem::exists(log));
  EXPECT_EQ(file_text(tmp.path() / "x.log.1"), "now");
  EXPECT_EQ(file_text(tmp.path() / "x.log.2"), "older");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "x.log.3"));
  // One generation: the older copy is replaced and nothing else is touched.
  put(log, "newest");
  base::rotate_log(log);
  EXPECT_EQ(file_text(tmp.path() / "x.log.1"), "newest");
  EXPECT_EQ(file_text(tmp.path() / "x.log.2"), "older");
}

// The limit itself is still allowed: 5 bytes with a limit of 5 stay, 6 bytes are moved.
TEST(LogRotation, PastItsLimitOnly) {
  base::TempDir tmp;
  const auto log = tmp.path() / "x.log";
  put(log, "12345");
  base::rotate_log_past(log, 5);
  EXPECT_EQ(file_text(log), "12345");
  put(log, "123456");
  base::rotate_log_past(log, 5);
  EXPECT_FALSE(std::filesystem::exists(log));
  EXPECT_EQ(file_text(tmp.path() / "x.log.1"), "123456");
  // A missing log is no failure.
  base::rotate_log_past(log, 5);
  EXPECT_FALSE(std::filesystem::exists(log));
}

}  // namespace
