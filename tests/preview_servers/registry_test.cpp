/*
 * Checks the record of started dev servers and its clean-up without starting any process. record()
 * makes a server by hand, insert() files it under folder and lower-case name, and find(),
 * lookup(), set_url() and touch() are judged by what the state then returns. The janitor test ties
 * the record to the terminals' server state by id: idle servers are stopped through flags there,
 * and the fake clock decides what counts as idle.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "base/clock.h"
#include "base/temp_home.h"
#include "preview_servers/preview_servers.h"
#include "support/wait_until.h"
#include "workspace_access/access_state.h"

namespace preview_servers {
namespace {

using namespace std::chrono_literals;

// The time passed in sets both the start and the last use, so it alone fixes how long the server
// counts as idle.
AgentServer record(std::string name, std::string id, Instant used) {
  AgentServer s;
  s.name = std::move(name);
  s.id = std::move(id);
  s.command = "npm run dev";
  s.started = s.last_used = used;
  s.log = std::make_shared<base::Guarded<terminals::LogRing>>();
  s.exit_status = std::make_shared<terminals::ExitCell>();
  s.detected_url = std::make_shared<base::Guarded<std::optional<std::string>>>();
  s.port = 3000;
  return s;
}

// The lookup trims and lowers " MyApp " to "myapp", while messages quote the name as it was
// passed. The known names are listed in the records' own spelling.
TEST(PreviewRegistry, FindsByTrimmedLowerNameAndNamesTheRestOnAMiss) {
  PreviewServerState state;
  EXPECT_EQ(state.find("web", std::nullopt).error(),
            "No server named \"web\" was started with previewStart, and none is running.");
  state.insert({"/p/one", "myapp"}, record("MyApp", "11", {}));
  state.insert({"/p/two", "web2"}, record("Web2", "12", {}));
  state.insert({"/p/one", "web"}, record("web", "13", {}));
  auto found = state.find(" MyApp ", std::nullopt);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->server.id, "11");
  EXPECT_EQ(found->key.name, "myapp");
  EXPECT_EQ(state.find(" Docs ", std::nullopt).error(),
            "No server named \" Docs \" was started with previewStart. Known: MyApp, Web2, web.");
}

TEST(PreviewRegistry, OneNameInTwoFoldersNeedsTheFolder) {
  PreviewServerState state;
  state.insert({"/p/one", "web"}, record("web", "21", {}));
  state.insert({"/p/two", "web"}, record("web", "22", {}));
  // The order of the folders is left open, so only the ends of the text and each path are checked.
  const auto both = state.find("Web", std::nullopt).error();
  EXPECT_TRUE(both.starts_with("\"Web\" runs in several folders (")) << both;
  EXPECT_TRUE(both.ends_with("). Pass `folder` to pick one.")) << both;
  EXPECT_NE(both.find("/p/one"), std::string::npos);
  EXPECT_NE(both.find("/p/two"), std::string::npos);
  // The folder as a path: a trailing or doubled separator makes no difference.
  auto one = state.find("web", std::filesystem::path("/p//two/"));
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->server.id, "22");
}

TEST(PreviewRegistry, UrlOnlyForTheSameProcessAndTouchOfNothingIsNothing) {
  base::FakeClock clock;
  base::set_clock_for_testing(&clock);
  {
    PreviewServerState state;
    const ServerKey key{"/p", "web"};
    state.insert(key, record("web", "31", clock.steady_now()));
    // The record holds id 31, so a URL found for process 30 must not land on it.
    state.set_url(key, "30", "http://localhost:4000", 4000);
    EXPECT_FALSE(state.lookup(key)->url);
    state.set_url(key, "31", "http://localhost:4001", 4001);
    EXPECT_EQ(state.lookup(key)->url, "http://localhost:4001");
    EXPECT_EQ(state.lookup(key)->port, 4001);
    clock.advance(5s);
    // Touching an unknown key must not create a record for it.
    state.touch({"/p", "api"});
    EXPECT_FALSE(state.lookup({"/p", "api"}));
    state.touch(key);
    EXPECT_EQ(state.lookup(key)->last_used, clock.steady_now());
  }
  base::set_clock_for_testing(nullptr);
}

TEST(PreviewRegistry, ProjectDirNamesAFileAsTheCallerWroteIt) {
  base::TempDir dir;
  std::filesystem::create_directory(dir.path() / "app");
  { std::ofstream(dir.path() / "notes.txt") << "x"; }
  workspace_access::ZorivuState access;
  // The root is granted in canonical form because the temporary directory may itself lie behind a
  // link.
  access.insert_root(workspace_core::Scope::Code, std::filesystem::canonical(dir.path()));
  const auto roots = access.scoped(workspace_core::Scope::Code);
  auto app = project_dir(roots, (dir.path() / "app").string() + "/");
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ(*app, std::filesystem::canonical(dir.path() / "app"));
  const std::string file = dir.path().string() + "//notes.txt";
  EXPECT_EQ(project_dir(roots, file).error(), "`folder` is not a directory: " + file);
}

TEST(PreviewRegistry, OutputTailMarksStandardError) {
  base::Guarded<terminals::LogRing> log;
  log.with_lock([](terminals::LogRing& ring) {
    ring.push("stdout", "ready", false);
    ring.push("stderr", "warn: slow", false);
    ring.push("stdout", "GET /", false);
  });
  // The limit of 2 keeps the newest lines, oldest first: "ready" falls out.
  EXPECT_EQ(output_tail(log, 2), (std::vector<std::string>{"[stderr] warn: slow", "GET /"}));
}

// The janitor on the fake clock: a sweep a minute on the runtime's timers, no thread asleep for
// it; a server idle for 30 minutes is asked to stop while it runs and forgotten once it ended;
// one used since stays.
TEST(PreviewJanitor, StopsIdleServersAndForgetsEndedOnes) {
  base::FakeClock clock;
  base::set_clock_for_testing(&clock);
  {
    // The block ends the janitor's state before the clock is taken out; state is declared after
    // dev and so is destroyed first.
    terminals::DevServerState dev;
    // The map and the test share the flag, so a stop asked for by the janitor shows up here. The
    // id has to match that of the record.
    auto stop_flag = [&](const std::string& id) {
      auto flag = std::make_shared<base::CancelFlag>();
      dev.shared->servers.with_lock([&](auto& servers) { servers[id].stop = flag; });
      return flag;
    };
    const auto start = clock.steady_now();
    auto running_flag = stop_flag("41");
    auto used_flag = stop_flag("44");
    PreviewServerState state;
    state.insert({"/p", "running"}, record("running", "41", start));
    auto ended = record("ended", "42", start);
    ended.exit_status->set_once(0);
    state.insert({"/p", "ended"}, ended);
    auto recent = record("recent", "43", start + 20min);
    recent.exit_status->set_once(1);
    state.insert({"/p", "recent"}, recent);
    // Idle times at 30 min: running and ended 30 min, used 29 min, recent 10 min. Only the first
    // two are due.
    state.insert({"/p", "used"}, record("used", "44", start + 1min));

    ASSERT_TRUE(state.ensure_janitor(dev.shared));
    ASSERT_TRUE(state.ensure_janitor(dev.shared));
    EXPECT_EQ(clock.sleepers(), 0u) << "a thread sleeps for the janitor";
    // advance() returns once the sweeps it made due have run.
    auto sweep_after = [&](std::chrono::nanoseconds step) { clock.advance(step); };
    // At 29 min nothing is due, and a server that has ended is still listed: ending alone does not
    // remove it.
    sweep_after(29min);
    EXPECT_FALSE(running_flag->load());
    EXPECT_TRUE(state.lookup({"/p", "ended"}));
    sweep_after(1min);
    EXPECT_TRUE(running_flag->load());
    // Being asked to stop is not enough to be forgotten; the record stays while no exit status is
    // set.
    EXPECT_TRUE(state.lookup({"/p", "running"}));
    EXPECT_FALSE(state.lookup({"/p", "ended"}));
    EXPECT_TRUE(state.lookup({"/p", "recent"}));
    EXPECT_FALSE(used_flag->load());
    EXPECT_TRUE(state.find("recent", std::nullopt));
    dev.shared->servers.with_lock([](auto& servers) { servers.clear(); });
  }
  base::set_clock_for_testing(nullptr);
}

}  // namespace
}  // namespace preview_servers
