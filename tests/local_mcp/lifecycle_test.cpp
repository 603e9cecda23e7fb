// When servers run: starts on demand, one start at a time, the waits, stops, the idle stop,
// the ends the monitor records and the restarts after a crash.
#include "local_mcp/lifecycle.h"

#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "support/local_mcp/lifecycle_fixture.h"
#include "framework/timers.h"
#include "local_mcp/policy.h"
#include "local_mcp/internal/secrets.h"
#include "platform/secrets/secrets.h"

namespace local_mcp::test {
namespace {

using namespace std::chrono_literals;

// Holds code 1 because the crashing test servers are told to exit with 1.
constexpr const char* kCrashed = "Der Server wurde unerwartet beendet (Code 1).";

class Lifecycle : public LifecycleFixture {
 protected:
  // Starts are refused while this switch is off, so it is turned on for every test here; a test
  // about the refusal turns it off again.
  Lifecycle() { state_->allowed.store(true); }
};

TEST_F(Lifecycle, RepeatingTimerKeptByTheStateEndsItselfFromInside) {
  // How a monitor stops its passes once its server's end is recorded.
  auto passes = std::make_shared<std::atomic<int>>(0);
  // The callback needs the timer's id, which exists only once keep_timer has returned. The shared
  // atomic bridges that gap, and it is filled before the clock first moves, so no pass reads the
  // initial 0.
  auto id = std::make_shared<std::atomic<std::uint64_t>>(0);
  const auto kept = state_->keep_timer(framework::timers().every(
      kMonitorPeriod, kMonitorPeriod, "test-pass",
      [&state = *state_, passes, id] {
        // The second pass cancels its own timer while it is running. Of the five periods that
        // follow, the last three must therefore add nothing to the count.
        if (++*passes == 2) state.cancel_timer(id->load());
      },
      framework::TimerRuns::OnBlockingPool));
  id->store(kept);
  for (int i = 0; i < 5; ++i) clock_.advance(kMonitorPeriod);
  EXPECT_EQ(passes->load(), 2);
}

TEST_F(Lifecycle, ServerCrashingAfterEveryStartIsRestartedAfterOneFiveAndThirtySecondsThenStaysInError) {
  // The server answers the handshake and the tool list before it exits with 1, so each start
  // counts as a success and is then followed by a crash.
  store({test_server("srv_1", "crashy", {"--exit-after-list", "1"})});
  auto started = ensure_running(app_, *state_, "srv_1");
  ASSERT_TRUE(started) << started.error();

  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    let_monitor_see_end("srv_1");
    EXPECT_EQ(status("srv_1"), ServerStatus::error(kCrashed));
    // Attempt 1 uses the first delay, 1 s, attempt 2 the second, 5 s, and attempt 3 the third, 30
    // s.
    const auto delay = kRestartDelays[attempt - 1];
    const std::string line = "[crashy] restart attempt " + std::to_string(attempt);
    // Stops one millisecond short of the delay, for attempt 2 at 4.999 s, to show that the restart
    // is not early; the next millisecond must trigger it.
    clock_.advance(delay - 1ms);
    EXPECT_EQ(logged(line), 0u) << "restarted before " << delay.count() << " s";
    clock_.advance(1ms);
    EXPECT_EQ(logged(line), 1u);
    // Checked right after the clock moved, so the restart must have completed by then. The next
    // round also needs this server up in order to see it crash.
    ASSERT_NE(connection("srv_1"), nullptr) << "the restart did not bring the server up";
  }
  // The fourth crash is the last.
  let_monitor_see_end("srv_1");
  // Longer than the longest delay of 30 s, so a fourth restart would have shown by now.
  clock_.advance(60s);
  EXPECT_EQ(status("srv_1"), ServerStatus::error(kCrashed));
  EXPECT_EQ(connection("srv_1"), nullptr);
  EXPECT_EQ(logged("[crashy] exit Some(1) intended=false"), 4u);
  // The first start and three restarts make four.
  EXPECT_EQ(logged("[crashy] start"), 4u);
  EXPECT_EQ(logged("[crashy] restart attempt 4"), 0u);

  // A start by hand counts the restarts afresh.
  auto again = start_inner(app_, *state_, "srv_1");
  ASSERT_TRUE(again) << again.error();
  let_monitor_see_end("srv_1");
  clock_.advance(1s);
  // The count is 2 because the first series already logged one such line. Had the counter not been
  // reset, this crash would have brought no restart at all.
  EXPECT_EQ(logged("[crashy] restart attempt 1"), 2u);
}

TEST_F(Lifecycle, SwitchingOffDuringTheRestartDelaySkipsTheRestart) {
  store({test_server("srv_1", "crashy", {"--exit-after-list", "1"})});
  ASSERT_TRUE(ensure_running(app_, *state_, "srv_1"));
  let_monitor_see_end("srv_1");
  // The crash has already scheduled a restart 1 s ahead. Switching off must cancel its effect and
  // also turn the recorded error into the stopped state.
  set_allowed(app_, *state_, false);
  clock_.advance(1s);
  EXPECT_EQ(logged("[crashy] restart attempt 1"), 0u);
  EXPECT_EQ(status("srv_1"), ServerStatus::stopped());
}

TEST_F(Lifecycle, ServerKilledBySignalEndsInErrorWithUnknownCode) {
  store({test_server("srv_1", "victim")});
  auto c = ensure_running(app_, *state_, "srv_1");
  ASSERT_TRUE(c) << c.error();
  // A positive number addresses a single process, here the leader of the group. Death by signal
  // leaves no exit code, hence None in the log and the unknown code in the message.
  ASSERT_EQ(::kill((*c)->pgid(), SIGKILL), 0);
  let_monitor_see_end("srv_1");
  EXPECT_EQ(status("srv_1"), ServerStatus::error("Der Server wurde unerwartet beendet (Code unbekannt)."));
  EXPECT_EQ(logged("[victim] exit None intended=false"), 1u);
}

TEST_F(Lifecycle, ServerWithoutToolCallsStopsOnlyWhenMoreThanFifteenMinutesPassed) {
  store({test_server("srv_1", "sleepy")});
  auto c = ensure_running(app_, *state_, "srv_1");
  ASSERT_TRUE(c) << c.error();
  // Reaches exactly 900 s without a call. The comparison is strict, so the server survives this
  // moment and is stopped by the pass one monitor period later.
  clock_.advance(kIdleStop);
  EXPECT_EQ(logged("[sleepy] idle stop"), 0u) << "stopped at exactly 900 s";
  EXPECT_EQ(status("srv_1"), ServerStatus::running());
  clock_.advance(kMonitorPeriod);
  EXPECT_EQ(logged("[sleepy] idle stop"), 1u);
  // The idle stop only begins the end; the state changes to stopped once the monitor has recorded
  // it.
  let_monitor_finish("srv_1");
  EXPECT_EQ(status("srv_1"), ServerStatus::stopped());
  EXPECT_EQ(logged("[sleepy] exit None intended=true"), 1u);
  // An intended end schedules no restart, and 60 s is past the longest restart delay.
  clock_.advance(60s);
  EXPECT_EQ(logged("[sleepy] restart attempt 1"), 0u);
  // The next caller starts it again.
  auto again = ensure_running(app_, *state_, "srv_1");
  ASSERT_TRUE(again) << again.error();
  // The old connection is still held by c, so its address cannot be reused and different pointers
  // prove a new connection.
  EXPECT_NE(*again, *c);
}

TEST_F(Lifecycle, ToolsAnnouncedAsChangedAreListedAgainOnTheNextPass) {
  const auto record = home_.root() / "received";
  store({test_server("srv_1", "changing", {"--record", record.string()})});
  auto c = ensure_running(app_, *state_, "srv_1");
  ASSERT_TRUE(c) << c.error();
  // Counts the list requests in the server's own record of what it received, so it measures real
  // traffic and not a flag in the app.
  auto listings = [&] {
    std::ifstream in(record);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find("\"tools/list\"") != std::string::npos;
    return n;
  };
  ASSERT_EQ(listings(), 1u);
  clock_.advance(kMonitorPeriod);
  EXPECT_EQ(listings(), 1u) << "listed again without a notice";
  // The notice comes before the call's answer, so the flag is set when the call returns.
  auto called = (*c)->request("tools/call", {{"name", "notify_changed"}, {"arguments", nlohmann::json::object()}}, 5s);
  ASSERT_TRUE(called) << called.error();
  clock_.advance(kMonitorPeriod);
  EXPECT_EQ(listings(), 2u);
  clock_.advance(kMonitorPeriod);
  // The pass that listed again also used up the notice, so a further pass without a new one lists
  // nothing.
  EXPECT_EQ(listings(), 2u);
}

// A keyring whose reads wait until the test lets them go: a start that hangs while it gathers
// the server's values.
class HeldKeyring : public platform::secrets::SecretStore {
 public:
  // Counts itself before it waits, so wait_read can tell that a start has arrived here and is
  // held. Once released the store stays open, and later reads return at once.
  base::Result<std::optional<std::string>> read(const platform::secrets::Entry&) override {
    std::unique_lock lock(mutex_);
    ++reads_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return std::optional<std::string>("value");
  }
  base::Status write(const platform::secrets::Entry&, std::string_view) override { return {}; }
  base::Status remove(const platform::secrets::Entry&) override { return {}; }
  // Gives up after 10 s of real time and returns false, so a start that never reads the keyring
  // fails the test instead of hanging it.
  bool wait_read() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return reads_ > 0; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int reads_ = 0;
  bool released_ = false;
};

TEST_F(Lifecycle, CallerWaitingForAnotherStartGivesUpAfter105Seconds) {
  ServerConfig slow = test_server("srv_1", "slow");
  // One key is enough to make the start read the keyring, where it then hangs.
  slow.env_keys = {"TOKEN"};
  store({slow});
  auto keyring = std::make_shared<HeldKeyring>();
  platform::secrets::install(keyring);
  auto hanging = std::async(std::launch::async, [&] { return ensure_running(app_, *state_, "srv_1"); });
  ASSERT_TRUE(keyring->wait_read());
  // Lets the hanging start go when the test ends early through a failed ASSERT. The destructor of
  // a future from std::async waits for its thread, which would block for good on the held read.
  // Declared after hanging, this guard is destroyed before it. The valid() check covers the normal
  // end, where the result has already been taken.
  struct Release {
    HeldKeyring& k;
    std::future<base::Result<std::shared_ptr<Connection>>>& start;
    ~Release() {
      k.release();
      if (start.valid()) (void)start.get();
    }
  } release{*keyring, hanging};

  // Taken before the second caller exists, so the measured time can only be longer than its real
  // wait, never shorter.
  const auto called = clock_.steady_now();
  auto waiter = std::async(std::launch::async, [&] {
    auto got = ensure_running(app_, *state_, "srv_1");
    // The time is read in the waiter's own thread right after the call returns, because the loop
    // below may go on moving the clock before it notices.
    return std::pair(std::move(got), clock_.steady_now());
  });
  // The waiter's deadline is set at some moment after `called`: move the clock in steps until it gives up.
  for (int step = 0; step < 200 && waiter.wait_for(5ms) == std::future_status::timeout; ++step) clock_.advance(1s);
  ASSERT_EQ(waiter.wait_for(0s), std::future_status::ready);
  auto [got, returned] = waiter.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Der MCP-Server startet noch.");
  EXPECT_GE(returned - called, kStartWait) << "gave up early";
  // The 15 s of slack cover steps the clock makes before the waiter has set its deadline and after
  // that deadline has passed.
  EXPECT_LT(returned - called, kStartWait + 15s);
  EXPECT_EQ(logged("[slow] start"), 1u) << "the waiter started the server itself";
  // Giving up ends only the second caller's wait: the first start keeps its claim and the state
  // stays at starting.
  EXPECT_EQ(status("srv_1"), ServerStatus::starting());
  // The hanging start goes on and brings the server up.
  keyring->release();
  auto started = hanging.get();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(status("srv_1"), ServerStatus::running());
}

TEST_F(Lifecycle, CallersAtOnceStartTheServerOnceAndShareTheConnection) {
  // The handshake takes long enough for the second caller to come while the first starts.
  store({test_server("srv_1", "shared", {"--delay", "initialize=0.5"})});
  auto first = std::async(std::launch::async, [&] { return ensure_running(app_, *state_, "srv_1"); });
  // The second and third callers may come only once the first holds the claim; otherwise either of
  // them could become the one that starts the server.
  ASSERT_TRUE(
      test_support::wait_until([&] { return state_->with_runtime("srv_1", [](Runtime& r) { return r.starting; }); }));
  auto second = std::async(std::launch::async, [&] { return ensure_running(app_, *state_, "srv_1"); });
  // A start asked for directly (a restart, the start command) finds the claim taken too.
  auto third = std::async(std::launch::async, [&] { return start_server(app_, *state_, "srv_1"); });
  auto a = first.get();
  auto b = second.get();
  auto c = third.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  ASSERT_TRUE(c) << c.error();
  // Equal pointers mean that all callers got the very same connection, not merely one to the same
  // server.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, *c);
  EXPECT_EQ(logged("[shared] start"), 1u);
}

TEST_F(Lifecycle, StopEndsTheServerAsIntendedWithoutRestartAndForgetsItsAutoStart) {
  store({test_server("srv_1", "stoppable")});
  auto view = start_inner(app_, *state_, "srv_1");
  ASSERT_TRUE(view) << view.error();
  EXPECT_TRUE(stored().servers.at(0).auto_start);

  // The last argument decides whether auto_start survives the stop: false clears it here, true
  // keeps it in the next test.
  ASSERT_TRUE(stop_inner(app_, *state_, "srv_1", false));
  EXPECT_FALSE(stored().servers.at(0).auto_start);
  let_monitor_see_end("srv_1");
  EXPECT_EQ(status("srv_1"), ServerStatus::stopped());
  EXPECT_EQ(logged("[stoppable] exit None intended=true"), 1u);
  clock_.advance(60s);
  EXPECT_EQ(logged("[stoppable] restart attempt 1"), 0u);
  EXPECT_EQ(connection("srv_1"), nullptr);
}

TEST_F(Lifecycle, StopKeepingAutoStartLeavesTheServerToTheNextAutoStart) {
  store({test_server("srv_1", "kept")});
  ASSERT_TRUE(start_inner(app_, *state_, "srv_1"));
  ASSERT_TRUE(stop_inner(app_, *state_, "srv_1", true));
  EXPECT_TRUE(stored().servers.at(0).auto_start);
  let_monitor_see_end("srv_1");
  EXPECT_EQ(status("srv_1"), ServerStatus::stopped());

  // Picks the server up because its auto_start flag is still stored. The state is polled
  // afterwards, so the test does not depend on the server running when this call returns.
  start_remembered_servers(app_, *state_);
  ASSERT_TRUE(test_support::wait_until([&] { return status("srv_1") == ServerStatus::running(); }));
  EXPECT_EQ(logged("[kept] auto start"), 1u);
}

TEST_F(Lifecycle, SwitchedOffRefusesEveryStartAndLogsNothing) {
  store({test_server("srv_1", "off")});
  // Undoes what the fixture switched on. The refusal must come before anything is recorded, so the
  // log stays empty, the state stays stopped and auto_start stays false.
  state_->allowed.store(false);
  auto got = start_inner(app_, *state_, "srv_1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kSwitchedOff);
  EXPECT_TRUE(log().empty());
  EXPECT_EQ(status("srv_1"), ServerStatus::stopped());
  EXPECT_FALSE(stored().servers.at(0).auto_start);
}

TEST_F(Lifecycle, StartThatCompletesAfterTheSwitchWentOffEndsItsProcess) {
  const auto pid_file = home_.root() / "late.pid";
  store({test_server("srv_1", "late", {"--delay", "initialize=0.5", "--pid-file", pid_file.string()})});
  auto start = std::async(std::launch::async, [&] { return ensure_running(app_, *state_, "srv_1"); });
  ASSERT_TRUE(
      test_support::wait_until([&] { return state_->with_runtime("srv_1", [](Runtime& r) { return r.starting; }); }));
  // The first answer is delayed by half a second, so the switch goes off while the process already
  // runs but the start is not complete. The start must then check the switch again at its end and
  // discard its own server.
  set_allowed(app_, *state_, false);
  auto got = start.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kSwitchedOff);
  EXPECT_EQ(connection("srv_1"), nullptr);
  EXPECT_EQ(status("srv_1"), ServerStatus::stopped());
  EXPECT_EQ(logged("[late] running, 2 tools"), 0u);
  std::ifstream in(pid_file);
  pid_t pid = 0;
  ASSERT_TRUE(in >> pid);
  // Looks at the session started under this pid, as the error returned to the caller does not by
  // itself prove that the process is gone.
  EXPECT_FALSE(session_alive(pid)) << "the late start's process still runs";
}

// The registry file's inode: a write replaces the file, so an unchanged inode means no write.
ino_t registry_inode(framework::App& app) {
  // If stat fails the test is marked as failed and the returned inode is 0, from the zeroed
  // struct.
  struct stat st {};
  EXPECT_EQ(::stat(config_path(app)->c_str(), &st), 0);
  return st.st_ino;
}

TEST_F(Lifecycle, RemovalDeletesTheServersSecretsThenItsRecord) {
  ServerConfig kept = test_server("srv_1", "gone");
  kept.env_keys = {"TOKEN", "OTHER"};
  kept.header_keys = {"Authorization"};
  store({kept, test_server("srv_2", "stays")});
  const std::string service(kSecretService);
  // An account is the server id, a slash and the key, with a prefix for headers. Three of the four
  // belong to srv_1, so exactly one must remain after the removal.
  for (const auto* account : {"srv_1/TOKEN", "srv_1/OTHER", "srv_1/header:Authorization", "srv_2/TOKEN"}) {
    keyring_->items[{service, account}] = "value";
  }
  ASSERT_TRUE(remove_inner(app_, *state_, "srv_1"));
  EXPECT_EQ(keyring_->items.size(), 1u);
  EXPECT_TRUE(keyring_->items.contains({service, "srv_2/TOKEN"}));
  const auto left = stored().servers;
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, "srv_2");
  EXPECT_EQ(logged("[gone] removed"), 1u);

  // An unknown id: nothing to do, nothing written.
  const auto inode = registry_inode(app_);
  // Removing an unknown id succeeds, so a repeated removal is harmless and does not rewrite the
  // registry.
  ASSERT_TRUE(remove_inner(app_, *state_, "srv_9"));
  EXPECT_EQ(registry_inode(app_), inode);
  // No file declares this id here, yet the call is refused where srv_9 succeeded: the form of the
  // id decides, before any lookup.
  auto declared = remove_inner(app_, *state_, "file_0123456789abcdef");
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error(),
            "Dieser Server steht in einer mcp.json. Ändere oder entferne ihn dort, die App liest die Datei neu ein.");
}

TEST_F(Lifecycle, AutoStartIsWrittenOnlyWhenItChanges) {
  store({test_server("srv_1", "plain")});
  auto inode = registry_inode(app_);
  // No such server, and a declared one already at the default: nothing written.
  ASSERT_TRUE(store_auto_start(app_, *state_, "srv_9", true));
  // False is the default for a declared server, so no entry is made for it.
  ASSERT_TRUE(store_auto_start(app_, *state_, "file_0123456789abcdef", false));
  ASSERT_TRUE(store_auto_start(app_, *state_, "srv_1", false));
  EXPECT_EQ(registry_inode(app_), inode);
  EXPECT_TRUE(stored().file_servers.empty());

  // True differs from the default, so now an entry is created; its other fields take their
  // defaults, which is why enabled comes out true.
  ASSERT_TRUE(store_auto_start(app_, *state_, "file_0123456789abcdef", true));
  const auto files = stored().file_servers;
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].id, "file_0123456789abcdef");
  EXPECT_TRUE(files[0].auto_start);
  EXPECT_TRUE(files[0].enabled);
  ASSERT_TRUE(store_auto_start(app_, *state_, "srv_1", true));
  EXPECT_TRUE(stored().servers.at(0).auto_start);
}

}  // namespace
}  // namespace local_mcp::test
