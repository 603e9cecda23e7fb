/*
 * Reads a preview server's captured output back as JSON and checks how a stop request is answered,
 * without starting a real process. The fixture's add() fills a log ring and registers it in
 * previews_, and the tests go through read_logs, read_log_slice or stop_blocking, which look the
 * server up there. exit_ shares the registered server's exit cell, so setting it is how a test
 * lets the process end. Add the server first: add() is also what gives exit_ a cell to point to.
 */
#include "preview_servers/stop_and_logs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/beside.h"
#include "base/clock.h"
#include "base/wake_fd.h"
#include "support/wait_until.h"

namespace preview_servers {
namespace {

// A registered server with `count` output lines, every third on standard error.
class ServerLogs : public ::testing::Test {
 protected:
  // Line i is numbered from 0 and goes to standard error when i % 3 is 2, so 300 lines end with
  // "Error 299" and 1200 lines with "Error 1199".
  void add(std::size_t count) {
    AgentServer s;
    s.name = "Web";
    s.id = "7";
    s.log = std::make_shared<base::Guarded<terminals::LogRing>>();
    s.exit_status = std::make_shared<terminals::ExitCell>();
    s.detected_url = std::make_shared<base::Guarded<std::optional<std::string>>>();
    s.log->with_lock([&](terminals::LogRing& ring) {
      for (std::size_t i = 0; i < count; ++i)
        ring.push(i % 3 == 2 ? "stderr" : "stdout", (i % 3 == 2 ? "Error " : "line ") + std::to_string(i), false);
    });
    // Taken before the move on the next line, which leaves s without its cell.
    exit_ = s.exit_status;
    previews_.insert({"/p", "web"}, std::move(s));
  }
  // The server is stored under "web" with the name "Web" and asked for as "WEB", so every call
  // here also relies on the lookup ignoring case.
  std::string raw_logs(std::optional<std::uint32_t> lines, std::optional<std::string> grep = std::nullopt) {
    auto got = read_logs(previews_, {"WEB", std::nullopt}, lines, grep);
    // The streamed error() is evaluated when the check fails, so it is not called on a result that
    // holds a value.
    EXPECT_TRUE(got) << got.error();
    // The fallback is valid JSON, so after a failed read logs() parses a null instead of throwing.
    return got.value_or("null");
  }
  nlohmann::json logs(std::optional<std::uint32_t> lines, std::optional<std::string> grep = std::nullopt) {
    return nlohmann::json::parse(raw_logs(lines, std::move(grep)));
  }

  PreviewServerState previews_;
  std::shared_ptr<terminals::ExitCell> exit_;
};

TEST_F(ServerLogs, LineCountsAreBoundAndTheFilterLeavesTheCount) {
  add(300);
  struct Case {
    std::optional<std::uint32_t> asked;
    // No count means 50, 0 is raised to 1, and 1000 is lowered to 200 although 300 lines are
    // there.
    std::size_t got;
  } cases[] = {{std::nullopt, 50}, {0, 1}, {1, 1}, {200, 200}, {1000, 200}};
  for (const auto& c : cases) {
    const auto j = logs(c.asked);
    // 99999 only labels the case without a count in a failure message.
    EXPECT_EQ(j["lines"].size(), c.got) << c.asked.value_or(99999);
    EXPECT_EQ(j["lines"].back(), "[stderr] Error 299");
    EXPECT_EQ(j["buffered"], 300);
  }
  // The filter ignores case and outer spaces and runs before the count: the newest two matches are
  // 296 and 299, not the matches among the last two lines. The reply repeats the filter untrimmed,
  // and buffered still counts all 300 lines.
  const auto errors = logs(2, " ERROR ");
  EXPECT_EQ(errors["lines"], nlohmann::json::array({"[stderr] Error 296", "[stderr] Error 299"}));
  EXPECT_EQ(errors["grep"], " ERROR ");
  EXPECT_EQ(errors["buffered"], 300);
  // The prefix is no part of the line's text.
  EXPECT_EQ(logs(5, "[stderr]")["lines"].size(), 0u);
  // A filter of spaces alone counts as no filter, so its key is left out and three plain lines
  // come back.
  const auto blank = logs(3, " ");
  EXPECT_FALSE(blank.contains("grep"));
  EXPECT_EQ(blank["lines"].size(), 3u);
}

TEST_F(ServerLogs, TheStateKeysFollowTheProcess) {
  add(1);
  // Compared as raw text because parsing would lose the order of the keys.
  EXPECT_EQ(raw_logs(std::nullopt), R"({"name":"Web","running":true,"lines":["line 0"],"buffered":1})");
  // An end without an exit code: running turns false, but no exitCode key is invented.
  exit_->set_once(std::nullopt);
  auto j = logs(std::nullopt);
  EXPECT_EQ(j["running"], false);
  EXPECT_FALSE(j.contains("exitCode"));
}

TEST_F(ServerLogs, SliceFromACursorCountsWhatItSkips) {
  add(1200);
  auto slice = [&](std::optional<std::uint64_t> cursor) {
    auto got = read_log_slice(previews_, {"web", std::nullopt}, cursor);
    EXPECT_TRUE(got) << got.error();
    return nlohmann::json::parse(got.value_or("null"));
  };
  // Without a cursor nothing old is sent; the reply starts at the next line number, 1200, which
  // the caller passes back later.
  auto now = slice(std::nullopt);
  EXPECT_EQ((std::tuple{now["first"], now["lines"].size(), now["cursor"], now["skipped"]}),
            (std::tuple{nlohmann::json(1200), std::size_t{0}, nlohmann::json(1200), nlohmann::json(0)}));
  auto old = slice(100);  // the ring holds 200 to 1199; the newest 500 come back
  EXPECT_EQ(old["first"], 700);
  EXPECT_EQ(old["lines"].size(), 500u);
  // 700 - 100 = 600 lines lie between the cursor and the first line sent: 100 that the ring has
  // dropped and 500 it still holds but that exceed the reply's limit.
  EXPECT_EQ(old["skipped"], 600);
  EXPECT_EQ(old["cursor"], 1200);
  // A cursor past the end is answered with the real end, 1200, so the caller gets back in step.
  auto ahead = slice(5000);
  EXPECT_EQ(ahead["lines"].size(), 0u);
  EXPECT_EQ(ahead["cursor"], 1200);
  EXPECT_EQ(ahead["skipped"], 0);
}

TEST_F(ServerLogs, StoppingAnEndedServerSendsNoStopRequest) {
  add(1);
  exit_->set_once(0);
  terminals::DevServerState dev;
  auto flag = std::make_shared<base::CancelFlag>();
  // Keyed by the id that add() gives the server, which ties the flag to it; a stop request would
  // set this flag.
  dev.shared->servers.with_lock([&](auto& servers) { servers["7"].stop = flag; });
  auto got = stop_blocking(previews_, dev, {"web", std::nullopt});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(
      *got,
      R"({"name":"Web","stopped":false,"note":"The server had already exited. previewLogs still shows its last output."})");
  EXPECT_FALSE(flag->load());
  dev.shared->servers.with_lock([](auto& servers) { servers.clear(); });
}

// The stop waits for the process's end on its descriptor and for its limit on a runtime timer:
// an end is answered at once, a process that stays is answered when the fake clock passes 5 s.
TEST_F(ServerLogs, AStopWaitsForTheEndOrItsLimitWithoutSleeping) {
  using namespace std::chrono_literals;
  for (const bool ends : {true, false}) {
    base::FakeClock clock;
    base::set_clock_for_testing(&clock);
    {
      // Each round registers a new server with a new exit cell, so the end set in the first round
      // does not carry over. The inner block also destroys the stop and its state before the clock
      // is taken away.
      add(1);
      terminals::DevServerState dev;
      auto flag = std::make_shared<base::CancelFlag>();
      dev.shared->servers.with_lock([&](auto& servers) { servers["7"].stop = flag; });
      std::atomic<bool> done{false};
      // stop_blocking blocks its caller, so it runs beside the test, which has to end the process
      // or move the clock meanwhile.
      base::Beside<base::Result<std::string>> stop("stop", [&] {
        auto got = stop_blocking(previews_, dev, {"web", std::nullopt});
        done.store(true);
        return got;
      });
      // The flag shows that the request went out. Ending the process before that could give the
      // already-exited answer instead.
      ASSERT_TRUE(test_support::wait_until([&] { return flag->load(); }, 30s));
      if (ends) {
        exit_->set_once(0);
        const bool seen = test_support::wait_until([&] { return done.load(); }, 30s);
        if (!seen) clock.advance(kStopWait);  // lets the stop end, so the test fails instead of hanging
        EXPECT_TRUE(seen) << "the end was not seen while the clock stood still";
      } else {
        // One millisecond short of the limit there must be no answer; the next millisecond
        // completes it.
        clock.advance(kStopWait - 1ms);
        EXPECT_FALSE(done.load());
        clock.advance(1ms);
      }
      const auto& got = stop.get();
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(nlohmann::json::parse(*got)["note"],
                ends ? "Stopped." : "Stop requested; the process is still shutting down.");
      EXPECT_EQ(clock.sleeps_started(), 0u) << "a thread slept on the clock";
      dev.shared->servers.with_lock([](auto& servers) { servers.clear(); });
    }
    base::set_clock_for_testing(nullptr);
  }
}

}  // namespace
}  // namespace preview_servers
