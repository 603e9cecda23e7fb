// The switch and the organisation's settings carried through to running servers, and that no
// process of a server outlives its stop.
#include "local_mcp/policy.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "support/local_mcp/lifecycle_fixture.h"

namespace local_mcp::test {
namespace {

using namespace std::chrono_literals;

class Policy : public LifecycleFixture {
 protected:
  Policy() { state_->allowed.store(true); }

  std::shared_ptr<Connection> start(const std::string& id) {
    auto c = ensure_running(app_, *state_, id);
    EXPECT_TRUE(c) << c.error();
    return c ? *c : nullptr;
  }
  // A running server's process ended on its own stop: let the monitor record it.
  void stopped_by_other_thread(const std::shared_ptr<Connection>& c, const std::string& id) {
    wait_gone(c);
    // The policy thread waits for the end; the monitor records it on its next pass.
    ASSERT_TRUE(test_support::wait_until([&] {
      clock_.advance(kMonitorPeriod);
      return connection(id) == nullptr;
    }));
  }
};

TEST_F(Policy, AllowListWithoutTheServerStopsItsRunningProcess) {
  store({test_server("srv_fx", "fx")});
  auto c = start("srv_fx");
  ASSERT_TRUE(c);
  local_mcp_set_org_policy(app_, *state_, OrgServerList{OrgServerList::Mode::Allow, {"127.0.0.1"}}, std::nullopt);
  stopped_by_other_thread(c, "srv_fx");
  EXPECT_EQ(status("srv_fx"), ServerStatus::stopped());
  EXPECT_EQ(logged("[fx] exit None intended=true"), 1u);
  // And it may not start again under that list.
  auto again = ensure_running(app_, *state_, "srv_fx");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kOrgRefusal);
}

TEST_F(Policy, SettingsAreCarriedThroughOnlyWhenTheyChangedOrGotStricterWhileSwitchedOn) {
  // Every run of the settings' thread ends with the auto-start, which notes the remembered server.
  store({test_server("srv_a", "alpha", {}, true)});
  ASSERT_TRUE(start("srv_a"));
  // The stream readers of the running server; the settings' threads come on top.
  std::size_t readers = state_->threads().running();
  auto runs_done = [&](std::size_t n) {
    const bool settled = test_support::wait_until(
        [&] { return logged("[alpha] auto start") >= n && state_->threads().running() == readers; });
    return settled && logged("[alpha] auto start") == n;
  };
  const OrgServerList first{OrgServerList::Mode::Block, {"x", "y"}};
  const OrgServerList reordered{OrgServerList::Mode::Block, {"y", "x"}};

  local_mcp_set_org_policy(app_, *state_, first, std::nullopt);
  EXPECT_TRUE(runs_done(1));
  local_mcp_set_org_policy(app_, *state_, first, std::nullopt);  // the same again
  local_mcp_set_org_policy(app_, *state_, reordered, std::nullopt);
  EXPECT_TRUE(runs_done(2)) << "the same list ran again, or a new order did not count as a change";
  local_mcp_set_org_policy(app_, *state_, reordered, false);  // looser only
  local_mcp_set_org_policy(app_, *state_, reordered, std::nullopt);
  EXPECT_TRUE(runs_done(3)) << "loosening ran, or tightening did not";
  EXPECT_TRUE(state_->private_only.load());

  // Switched off the list is kept, and nothing runs.
  set_allowed(app_, *state_, false);
  readers = 0;
  local_mcp_set_org_policy(app_, *state_, first, false);
  EXPECT_TRUE(runs_done(3));
  EXPECT_EQ(state_->with_org_policy([](auto& stored) { return stored; }), first);
  EXPECT_FALSE(state_->private_only.load());
}

TEST_F(Policy, ServersThatCannotBeLoadedAreAllStoppedByANewList) {
  store({test_server("srv_a", "alpha"), test_server("srv_b", "beta")});
  auto a = start("srv_a");
  auto b = start("srv_b");
  ASSERT_TRUE(a && b);
  {
    std::ofstream damage(*config_path(app_), std::ios::trunc);
    damage << "{\"servers\": [";
  }
  local_mcp_set_org_policy(app_, *state_, OrgServerList{OrgServerList::Mode::Block, {"gamma"}}, std::nullopt);
  stopped_by_other_thread(a, "srv_a");
  stopped_by_other_thread(b, "srv_b");
  EXPECT_EQ(status("srv_a"), ServerStatus::stopped());
  EXPECT_EQ(status("srv_b"), ServerStatus::stopped());
}

TEST_F(Policy, RememberedServersStoppedByTheSettingsComeBackOnceTheirEndIsRecorded) {
  store({test_server("srv_a", "alpha", {}, true)});
  auto a = start("srv_a");
  ASSERT_TRUE(a);
  {
    std::ofstream damage(*config_path(app_), std::ios::trunc);
    damage << "{";
  }
  local_mcp_set_org_policy(app_, *state_, OrgServerList{OrgServerList::Mode::Block, {"other"}}, std::nullopt);
  wait_gone(a);
  // The servers can be read again by the time the stopped one's end is recorded.
  store({test_server("srv_a", "alpha", {}, true)});
  clock_.advance(kMonitorPeriod);
  ASSERT_TRUE(test_support::wait_until([&] { return status("srv_a") == ServerStatus::running(); }))
      << testing::PrintToString(log()) << status_json(status("srv_a")).dump();
  EXPECT_EQ(logged("[alpha] auto start"), 1u);
  EXPECT_NE(connection("srv_a"), a);
}

TEST_F(Policy, SwitchingOffEndsEveryServerBeforeItReturnsAndSwitchingOnBringsBackTheRemembered) {
  store({test_server("srv_a", "alpha", {}, true), test_server("srv_b", "beta", {}, true),
         test_server("srv_c", "gamma", {}, false)});
  auto a = start("srv_a");
  auto c = start("srv_c");
  ASSERT_TRUE(a && c);
  set_allowed(app_, *state_, false);
  // No waiting: the processes are gone when the switch returns.
  EXPECT_FALSE(session_alive(a->pgid()));
  EXPECT_FALSE(session_alive(c->pgid()));
  for (const auto* id : {"srv_a", "srv_b", "srv_c"}) {
    EXPECT_EQ(status(id), ServerStatus::stopped()) << id;
    EXPECT_EQ(connection(id), nullptr) << id;
  }
  // The monitors find their entries cleared: no end recorded, no restart.
  clock_.advance(kMonitorPeriod);
  clock_.advance(60s);
  EXPECT_EQ(logged("[alpha] restart attempt 1"), 0u);

  set_allowed(app_, *state_, true);
  ASSERT_TRUE(test_support::wait_until(
      [&] { return status("srv_a") == ServerStatus::running() && status("srv_b") == ServerStatus::running(); }));
  EXPECT_EQ(logged("[alpha] auto start"), 1u);
  EXPECT_EQ(logged("[beta] auto start"), 1u);
  EXPECT_EQ(logged("[gamma] auto start"), 0u);
  EXPECT_EQ(status("srv_c"), ServerStatus::stopped());
}

TEST_F(Policy, DeclaredServersThatLostTheirRightToRunAreStopped) {
  ServerConfig plain;
  plain.id = "file_plain";
  plain.command = "plain-server";
  struct Case {
    std::string id;
    std::optional<Approval> approval;  // none: no record in the list
    std::string declared_hash;
    std::optional<std::string> started_hash;
    bool stopped;
  } cases[] = {
      {"file_keep", Approval::Approved, "h1", "h1", false},
      {"file_changed", Approval::Changed, "h1", "h1", true},
      {"file_pending", Approval::Pending, "h1", "h1", true},
      {"file_gone", std::nullopt, "h1", "h1", true},
      {"file_edited", Approval::Approved, "h2", "h1", true},
      {"file_unrecorded", Approval::Approved, "h1", std::nullopt, true},
      // Without a file source (a record the app keeps for it) it counts as approved.
      {"file_plain", std::nullopt, "", launch_hash_of(plain), false},
      // App-managed servers are never touched here.
      {"srv_app", std::nullopt, "", std::nullopt, false},
  };
  std::vector<ServerConfig> stored_servers;
  for (std::size_t i = 0; i < std::size(cases); ++i)
    stored_servers.push_back(test_server("srv_" + std::to_string(i), "s"));
  store(stored_servers);

  std::vector<ServerConfig> listed{plain};
  std::vector<std::shared_ptr<Connection>> connections;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // A real process, moved to the entry of the id under test.
    const std::string carrier = "srv_" + std::to_string(i);
    auto conn = start(carrier);
    ASSERT_TRUE(conn);
    state_->with_runtime(carrier, [](Runtime& r) { r.connection.reset(); });
    state_->with_runtime(c.id, [&](Runtime& r) {
      r.connection = conn;
      r.running_hash = c.started_hash;
    });
    connections.push_back(conn);
    if (c.approval) {
      ServerConfig record;
      record.id = c.id;
      record.source = FileSource{.launch_hash = c.declared_hash};
      record.approval = *c.approval;
      listed.push_back(record);
    }
  }
  stop_orphaned_file_servers(*state_, listed);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(connections[i]->closed(), cases[i].stopped) << cases[i].id;
  }
}

// Live processes whose parent is this process, other than `own`.
std::set<pid_t> live_children_besides(const std::set<pid_t>& own) {
  std::set<pid_t> found;
  const std::string me = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state, ppid;
    if (!(stat >> pid >> comm >> state >> ppid) || ppid != me || state == "Z") continue;
    if (!own.contains(std::stoi(pid))) found.insert(std::stoi(pid));
  }
  return found;
}

// Sets this process as the reaper of orphaned descendants for one test, so an escaped
// grandchild shows up as its child; collects such zombies when it goes.
class SubReaper {
 public:
  SubReaper() { ok_ = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }
  ~SubReaper() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {}
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

TEST_F(Policy, NoProcessOfADeafServerOutlivesItsStop) {
  SubReaper reaper;
  ASSERT_TRUE(reaper.ok());
  // Behind a shell that ignores the polite signals and goes on after its server's end of
  // input; the server ignores them too and leaves a grandchild that does as well.
  std::vector<ServerConfig> servers;
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    const std::string id = "srv_" + std::to_string(i);
    const auto grandchild = home_.root() / (id + ".grandchild");
    ServerConfig c = test_server(id, "deaf-" + std::to_string(i), {}, true);
    c.command = "/bin/sh";
    c.args = {"-c", std::string("trap '' TERM HUP; ") + AMBREL_MCP_TEST_SERVER + " --ignore-term --grandchild " +
                        grandchild.string() + "; while :; do sleep 1; done"};
    servers.push_back(c);
    ids.push_back(id);
  }
  store(servers);

  auto all_running = [&] {
    return std::ranges::all_of(ids, [&](const std::string& id) { return status(id) == ServerStatus::running(); });
  };
  auto sessions = [&] {
    std::vector<pid_t> out;
    for (const auto& id : ids) {
      if (auto c = connection(id)) out.push_back(c->pgid());
    }
    return out;
  };
  // Each server runs below a supervisor of its own, which is this process's child.
  auto supervisors = [&](const std::vector<pid_t>& s) {
    std::set<pid_t> out;
    for (pid_t leader : s) {
      std::ifstream stat("/proc/" + std::to_string(leader) + "/stat");
      std::string pid, comm, state;
      pid_t parent = 0;
      if (stat >> pid >> comm >> state >> parent) out.insert(parent);
    }
    return out;
  };

  state_->allowed.store(false);
  for (int cycle = 0; cycle < 5; ++cycle) {
    SCOPED_TRACE(cycle);
    set_allowed(app_, *state_, true);
    ASSERT_TRUE(test_support::wait_until(all_running));
    const auto live = sessions();
    ASSERT_EQ(live.size(), ids.size());
    EXPECT_TRUE(live_children_besides(supervisors(live)).empty()) << "a process escaped to this one";
    set_allowed(app_, *state_, false);
    for (pid_t s : live) EXPECT_FALSE(session_alive(s)) << "session " << s << " outlived the switch-off";
    EXPECT_TRUE(live_children_besides({}).empty()) << "a process of a server was left to this one";
  }

  set_allowed(app_, *state_, true);
  ASSERT_TRUE(test_support::wait_until(all_running));
  const auto live = sessions();
  state_->begin_exit();
  stop_all_processes(*state_);
  state_->shutdown();
  for (pid_t s : live) EXPECT_FALSE(session_alive(s)) << "session " << s << " outlived the exit";
  EXPECT_TRUE(live_children_besides({}).empty()) << "a process of a server was left to this one";
}

}  // namespace
}  // namespace local_mcp::test
