/*
 * Checks how log lines are redacted, written, rotated and kept in memory. The file tests write
 * into temporary folders and read the result back from disk, so they judge content, size and mode
 * bits, not return values. The log folder is derived from an app's paths, and both the lifecycle
 * log and the server log path build on it. The line target test joins the parts: one line goes
 * through redaction, then to the log file and to the tail held in the shared state.
 */
#include "local_mcp/internal/logs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/temp_home.h"
#include "framework/app.h"
#include "local_mcp/state.h"

namespace fs = std::filesystem;

namespace {

using local_mcp::append_log;
using local_mcp::kLogRotateBytes;
using local_mcp::redact;

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// comparison, not as an exception.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const fs::path& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  out << std::string(size, 'x');
}

// Only names the folders and creates none of them, which lets the tests see that log_dir makes the
// whole chain itself.
framework::AppPaths paths_in(const fs::path& root) {
  framework::AppPaths paths;
  paths.home = root / "home";
  paths.log_dir = root / "state" / "logs";
  return paths;
}

TEST(Redact, HidesEveryValueOfFourBytesOrMore) {
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string want;
  };
  // Each separate occurrence gets its own mark, so "abcdabcd" becomes six asterisks. Occurrences
  // that overlap share one: in "abcdefghi" the values cover bytes 0 to 5 and 3 to 8, which join
  // into a single "***".
  const Case cases[] = {
      {"token=abcd!", {"abcd"}, "token=***!"},
      {"abc abcd abcdabcd", {"abcd"}, "abc *** ******"},
      // Three bytes or fewer stay, also when they occur.
      {"key abc in text", {"abc"}, "key abc in text"},
      {"empty value", {"", "e"}, "empty value"},
      // A value that contains another is hidden whole, in either list order.
      {"abcdefgh", {"abcd", "abcdefgh"}, "***"},
      {"abcdefgh", {"abcdefgh", "abcd"}, "***"},
      {"x efghabcdefgh y", {"efgh", "abcdefgh"}, "x ****** y"},
      // Two values sharing a stretch: no part of either shows.
      {"abcdefghi", {"abcdef", "defghi"}, "***"},
      {"one secret1 two secret2", {"secret2", "secret1"}, "one *** two ***"},
      {"no secrets here", {}, "no secrets here"},
      {"", {"abcd"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(redact(c.text, c.secrets), c.want);
  }
}

class LogFiles : public ::testing::Test {
 protected:
  base::TempDir dir_;
  // Built from dir_, so dir_ has to stay declared above both paths: members are initialised in
  // declaration order.
  fs::path log_ = dir_.path() / "mcp-server-fx.log";
  fs::path older_ = dir_.path() / "mcp-server-fx.log.1";
};

TEST_F(LogFiles, AppendCreatesTheFileAndAddsALineFeed) {
  append_log(log_, "first");
  append_log(log_, "second");
  EXPECT_EQ(read_text(log_), "first\nsecond\n");
  EXPECT_FALSE(fs::exists(older_));
}

TEST_F(LogFiles, AFileOfExactlyTheLimitIsNotRotated) {
  write_bytes(log_, kLogRotateBytes);
  append_log(log_, "line");
  EXPECT_FALSE(fs::exists(older_));
  // The size before the append decides, so a log may pass the limit by its last line: here 4 bytes
  // of text and 1 line feed.
  EXPECT_EQ(fs::file_size(log_), kLogRotateBytes + 5);
}

TEST_F(LogFiles, OneByteMoreMovesItAsideFirst) {
  write_bytes(older_, 10);  // an older generation is replaced
  write_bytes(log_, kLogRotateBytes + 1);
  append_log(log_, "fresh");
  EXPECT_EQ(read_text(log_), "fresh\n");
  ASSERT_TRUE(fs::exists(older_));
  // The full size shows that the old log was moved whole and that the 10 bytes formerly under this
  // name are gone.
  EXPECT_EQ(fs::file_size(older_), kLogRotateBytes + 1);
}

TEST_F(LogFiles, TheLifecycleLogRotatesToItsOwnDotOne) {
  framework::App app(paths_in(dir_.path()), nullptr);
  // Has to come before write_bytes, which creates no folders: this call makes the one that mcp.log
  // goes into.
  auto logs = local_mcp::log_dir(app);
  ASSERT_TRUE(logs);
  write_bytes(*logs / "mcp.log", kLogRotateBytes + 1);
  local_mcp::lifecycle_log(app, "fx", "start");
  EXPECT_TRUE(fs::exists(*logs / "mcp.log.1"));
  EXPECT_EQ(fs::file_size(*logs / "mcp.log"), read_text(*logs / "mcp.log").size());
  // Only the end is compared, because the line starts with seconds taken from the running clock.
  EXPECT_TRUE(read_text(*logs / "mcp.log").ends_with(" [fx] start\n"));
}

TEST_F(LogFiles, NewFilesAreTheUsersAloneWhateverTheUmask) {
  // With an empty mask the system takes no bits away, so 0600 can only come from the mode
  // append_log asks for. The mask belongs to the whole process and is put back before an assertion
  // can leave the test.
  const mode_t old = ::umask(0);
  append_log(log_, "x");
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(log_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogFiles, FailuresAreIgnored) {
  // The parent folder does not exist; the append neither creates it nor throws.
  append_log(dir_.path() / "missing" / "x.log", "line");
  EXPECT_FALSE(fs::exists(dir_.path() / "missing"));
}

TEST(LogFolder, IsMcpBelowTheLogFolderAndMadeWhenMissing) {
  base::TempDir dir;
  framework::App app(paths_in(dir.path()), nullptr);
  const fs::path want = dir.path() / "state" / "logs" / "mcp";
  EXPECT_EQ(local_mcp::log_dir(app), want);
  EXPECT_TRUE(fs::is_directory(want));
  EXPECT_EQ(fs::status(want).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(local_mcp::server_log_path(app, "fx"), want / "mcp-server-fx.log");
  // A name that would lead out of the folder gives no path at all, not a cleaned one.
  EXPECT_EQ(local_mcp::server_log_path(app, "a/../../b"), std::nullopt);
  EXPECT_EQ(local_mcp::home_dir(app), dir.path() / "home");
}

TEST(LogFolder, NoneWithoutALogFolderOrWhereAFileHoldsItsPlace) {
  framework::App bare(framework::AppPaths{}, nullptr);
  EXPECT_EQ(local_mcp::log_dir(bare), std::nullopt);
  EXPECT_EQ(local_mcp::home_dir(bare), std::nullopt);
  EXPECT_EQ(local_mcp::server_log_path(bare, "fx"), std::nullopt);
  local_mcp::lifecycle_log(bare, "fx", "start");  // nothing to write to, and no failure

  base::TempDir dir;
  fs::create_directories(dir.path() / "state" / "logs");
  // A regular file under the folder's name means the folder cannot be made, and log_dir answers
  // with none.
  write_bytes(dir.path() / "state" / "logs" / "mcp", 1);
  framework::App blocked(paths_in(dir.path()), nullptr);
  EXPECT_EQ(local_mcp::log_dir(blocked), std::nullopt);
}

TEST(LifecycleLog, WritesSecondsNameAndText) {
  base::TempDir dir;
  framework::App app(paths_in(dir.path()), nullptr);
  base::FakeClock clock;
  // The 999 milliseconds are cut off, not rounded: the line must say 1700000000, not 1700000001.
  clock.set_system(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'999)));
  base::set_clock_for_testing(&clock);
  local_mcp::lifecycle_log(app, "fx", "running, 3 tools");
  // A time before the epoch is written as 0, not as a negative number.
  clock.set_system(std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
  local_mcp::lifecycle_log(app, "Other Name", "idle stop");
  // The override is a pointer to a local, so it is withdrawn before the clock goes out of scope.
  base::set_clock_for_testing(nullptr);
  EXPECT_EQ(read_text(dir.path() / "state" / "logs" / "mcp" / "mcp.log"),
            "1700000000 [fx] running, 3 tools\n0 [Other Name] idle stop\n");
}

TEST(ErrorTail, KeepsTheNewest2000Lines) {
  local_mcp::LocalMcpState state;
  for (int i = 1; i <= 2000; ++i) local_mcp::push_stderr(state, "s1", "line " + std::to_string(i));
  auto all = local_mcp::stderr_tail(state, "s1", 5000);
  ASSERT_EQ(all.size(), 2000u);
  EXPECT_EQ(all.front(), "line 1");

  local_mcp::push_stderr(state, "s1", "line 2001");
  all = local_mcp::stderr_tail(state, "s1", 5000);
  ASSERT_EQ(all.size(), 2000u);
  EXPECT_EQ(all.front(), "line 2");
  EXPECT_EQ(all.back(), "line 2001");

  // A smaller request takes the newest lines but still lists them oldest first.
  EXPECT_EQ(local_mcp::stderr_tail(state, "s1", 2), (std::vector<std::string>{"line 2000", "line 2001"}));
  EXPECT_TRUE(local_mcp::stderr_tail(state, "other", 10).empty());
}

TEST(LineTarget, RedactsThenLogsThenFillsTheTail) {
  base::TempDir dir;
  local_mcp::LocalMcpState state;
  const fs::path log = dir.path() / "mcp-server-fx.log";
  // "abc" is below the four bytes redaction needs and stays readable in both places, while the
  // longer value is hidden in both.
  local_mcp::LineTarget target{&state, "file_1", {"abc", "s3cr3t-value"}, log};
  target("auth abc with s3cr3t-value failed");
  target("second");
  EXPECT_EQ(read_text(log), "auth abc with *** failed\nsecond\n");
  EXPECT_EQ(local_mcp::stderr_tail(state, "file_1", 10),
            (std::vector<std::string>{"auth abc with *** failed", "second"}));

  // Without a log path the line still reaches the tail.
  local_mcp::LineTarget tail_only{&state, "file_2", {"s3cr3t-value"}, std::nullopt};
  tail_only("x s3cr3t-value");
  EXPECT_EQ(local_mcp::stderr_tail(state, "file_2", 10), (std::vector<std::string>{"x ***"}));
}

}  // namespace
