/*
 * Runs VmManager against a machine and guest that live in memory, so boots, failures, cancels and
 * idle time are under the test's control. A run goes from the manager to FakeVm::start, which
 * hands out a FakeChannel, and from there to the handler that answers for the guest. Tests hold a
 * start or block a handler to reach a given moment, then look at the state, the event count and
 * the recorded calls. A new handler takes effect at the next start, so tests often stop the
 * machine after setting one. The watchdog tests replace the clock as well.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
#include "base/log_capture.h"
#include "base/temp_home.h"
#include "doc_runtime/doc_runtime_state.h"
#include "doc_runtime/install/install.h"
#include "doc_runtime/run/internal/run.h"
#include "doc_runtime/vm/internal/backend.h"
#include "doc_runtime/vm/internal/inner.h"
#include "doc_runtime/vm/vm_manager.h"
#include "framework/app.h"
#include "support/fake_backend.h"
#include "support/wait_until.h"

namespace doc_runtime::vm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

struct Call {
  std::string method;
  Json params;
  std::chrono::milliseconds timeout;
};

// A guest that answers as the test says; every call is recorded.
class FakeChannel : public GuestChannel {
 public:
  using Handler = std::function<std::expected<Json, DocRuntimeError>(const Call&)>;
  // `raw_exec`, when set, is the exec result as the guest's frame spells it.
  FakeChannel(Handler handler, std::string raw_exec) : handler_(std::move(handler)), raw_exec_(std::move(raw_exec)) {}
  // The call is recorded under the lock but answered outside it. A handler may block until another
  // call arrives, as exec waits for kill below, and would deadlock if the lock were still held.
  std::expected<doc_runtime::protocol::Payload, DocRuntimeError> call(std::string_view method, const Json& params,
                                                                      std::chrono::milliseconds timeout) override {
    Call c{std::string(method), params, timeout};
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(c);
    }
    // A raw result goes through the real frame decoder because a Json value cannot hold a repeated
    // member.
    if (method == "exec" && !raw_exec_.empty()) {
      auto message =
          doc_runtime::protocol::frame::decode_body(R"({"type":"response","id":1,"result":)" + raw_exec_ + "}");
      EXPECT_TRUE(message) << message.error();
      return *std::get<doc_runtime::protocol::Response>(*message).result;
    }
    auto answer = handler_(c);
    if (!answer) return std::unexpected(answer.error());
    return doc_runtime::protocol::payload(std::move(*answer));
  }
  std::vector<std::string> methods() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.method);
    return out;
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  Handler handler_;
  std::string raw_exec_;
  std::mutex mutex_;
  std::vector<Call> calls_;
};

// Without a code, exitCode is left out, not set to null.
Json exec_result(std::optional<int> code = 0) {
  Json j = {{"stdout", "hi\n"}, {"stderr", ""},       {"truncated", false},     {"timedOut", false},
            {"durationMs", 12}, {"oomKilled", false}, {"peakMemoryBytes", 1000}};
  if (code) j["exitCode"] = *code;
  return j;
}

std::expected<Json, DocRuntimeError> normal_guest(const Call& c) {
  if (c.method == "exec") return exec_result();
  return Json::object();
}

// Boots in memory: each start makes a new FakeChannel with the current handler.
class FakeVm : public VmBackend {
 public:
  // Counts the start before it waits, so a test can see starts() reach 1 while the boot is held.
  // The wait gives up the mutex, so the other methods still work meanwhile. fail_next_ covers one
  // start and is cleared on use.
  std::expected<std::shared_ptr<GuestChannel>, DocRuntimeError> start(framework::App&,
                                                                      const install::InstalledVm&) override {
    std::unique_lock lock(mutex_);
    ++starts_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    if (fail_next_) {
      fail_next_ = false;
      return std::unexpected(DocRuntimeError{DocErrorCode::VmStartFailed, "Die VM ist nicht rechtzeitig gestartet."});
    }
    // The channel takes copies of the handler and the raw result; later changes reach the next
    // boot, not this one.
    channel_ = std::make_shared<FakeChannel>(handler_, raw_exec_);
    running_ = true;
    return channel_;
  }
  // Leaves channel_ in place, so the calls of a stopped machine can still be read.
  void stop(framework::App&) override {
    std::lock_guard lock(mutex_);
    ++stops_;
    running_ = false;
  }
  bool is_running() override {
    std::lock_guard lock(mutex_);
    return running_;
  }
  // Recorded apart from stop, so tests can tell which of the two ended the machine.
  void shutdown_within(framework::App&, std::chrono::milliseconds budget) override {
    std::lock_guard lock(mutex_);
    shutdowns_.push_back(budget);
    running_ = false;
  }

  template <class F>
  void set(F f) {
    std::lock_guard lock(mutex_);
    f();
    changed_.notify_all();
  }
  template <class F>
  auto get(F f) {
    std::lock_guard lock(mutex_);
    return f();
  }
  void hold() {
    set([&] { open_ = false; });
  }
  void release() {
    set([&] { open_ = true; });
  }
  void fail_next() {
    set([&] { fail_next_ = true; });
  }
  void die() {
    set([&] { running_ = false; });
  }
  void set_handler(FakeChannel::Handler h) {
    set([&] { handler_ = std::move(h); });
  }
  void set_raw_exec(std::string text) {
    set([&] { raw_exec_ = std::move(text); });
  }
  int starts() {
    return get([&] { return starts_; });
  }
  int stops() {
    return get([&] { return stops_; });
  }
  std::vector<std::chrono::milliseconds> shutdowns() {
    return get([&] { return shutdowns_; });
  }
  std::shared_ptr<FakeChannel> channel() {
    return get([&] { return channel_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  bool fail_next_ = false;
  bool running_ = false;
  int starts_ = 0;
  int stops_ = 0;
  std::vector<std::chrono::milliseconds> shutdowns_;
  FakeChannel::Handler handler_ = normal_guest;
  std::string raw_exec_;
  std::shared_ptr<FakeChannel> channel_;
};

// image_ is what run is given and installed_ is what the hook reports. They are separate copies,
// so a test can change one and leave the other.
class VmManagerTest : public ::testing::Test {
 protected:
  VmManagerTest() {
    paths_.data_dir = fs::canonical(tmp_.path());
    app_ = std::make_unique<framework::App>(paths_, &backend_);
    app_->states().manage(std::make_shared<DocRuntimeState>(), "doc_runtime");
    make_manager();
    image_.protocol_version = 1;
    installed_ = image_;
  }
  // The hooks hold this, so the manager goes first, while the other members are still alive.
  ~VmManagerTest() override { manager_.reset(); }

  void make_manager() {
    VmHooks hooks;
    // Each manager gets the same FakeVm, so its counts go on when the manager is made again.
    hooks.make_backend = [vm = vm_] { return vm; };
    hooks.emit_status = [this](framework::App&) { ++events_; };
    hooks.installed_vm = [this](framework::App&) { return installed_; };
    manager_ = std::make_unique<VmManager>(hooks);
  }
  void session(const std::string& id) {
    const fs::path dir = paths_.data_dir / "doc-runtime" / "sessions" / id;
    fs::create_directories(dir / "outputs");
    fs::create_directories(dir / "uploads");
  }
  run::RunRequest request(const std::string& conversation, const std::string& call,
                          std::chrono::nanoseconds timeout = 120s) {
    session(conversation);
    run::RunRequest r;
    r.conversation_id = conversation;
    r.call_id = call;
    r.program = run::Program::Bash;
    r.args = {"-c", "echo hi"};
    r.timeout = timeout;
    return r;
  }
  std::expected<run::RunOutput, DocRuntimeError> run(const std::string& conversation, const std::string& call) {
    return manager_->run(*app_, image_, request(conversation, call));
  }
  run::CancelRegistry& cancels() { return app_->state<DocRuntimeState>()->cancels; }
  VmStateKind kind() { return manager_->state().kind; }

  base::TempDir tmp_;
  framework::AppPaths paths_;
  test_support::FakeBackend backend_{{"main"}};
  std::unique_ptr<framework::App> app_;
  std::shared_ptr<FakeVm> vm_ = std::make_shared<FakeVm>();
  // Atomic, since events may be sent from the std::async thread of a run.
  std::atomic<int> events_{0};
  install::InstalledVm image_;
  std::optional<install::InstalledVm> installed_;
  std::unique_ptr<VmManager> manager_;
};

// The held start keeps the first run booting until waiting() shows that the second has joined it.
// Without both waits the second could arrive after the boot, and the test would pass without
// sharing anything.
TEST_F(VmManagerTest, TwoRunsWhileStoppedStartTheMachineOnce) {
  vm_->hold();
  auto a = std::async(std::launch::async, [&] { return run("conv", "a"); });
  ASSERT_TRUE(test_support::wait_until([&] { return vm_->starts() == 1; }));
  auto b = std::async(std::launch::async, [&] { return run("conv", "b"); });
  ASSERT_TRUE(test_support::wait_until([&] { return manager_->inner()->waiting() == 1; }));
  vm_->release();
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_EQ(vm_->starts(), 1);
  EXPECT_EQ(kind(), VmStateKind::Running);
}

// Both runs get the error of the one start, and the state stays Failed. That is no dead end:
// fail_next was used up, so the third run boots a second time.
TEST_F(VmManagerTest, AFailedStartIsSharedByItsWaitersAndRetriedByTheNextRun) {
  vm_->hold();
  vm_->fail_next();
  auto a = std::async(std::launch::async, [&] { return run("conv", "a"); });
  ASSERT_TRUE(test_support::wait_until([&] { return vm_->starts() == 1; }));
  auto b = std::async(std::launch::async, [&] { return run("conv", "b"); });
  ASSERT_TRUE(test_support::wait_until([&] { return manager_->inner()->waiting() == 1; }));
  vm_->release();
  const DocRuntimeError failed{DocErrorCode::VmStartFailed, "Die VM ist nicht rechtzeitig gestartet."};
  EXPECT_EQ(a.get().error(), failed);
  EXPECT_EQ(b.get().error(), failed);
  EXPECT_EQ(vm_->starts(), 1);
  EXPECT_EQ(manager_->state(), (VmStateCopy{VmStateKind::Failed, failed}));
  EXPECT_TRUE(run("conv", "c"));
  EXPECT_EQ(vm_->starts(), 2);
}

// Preparation is remembered per conversation and boot. remove_session forgets it, so the next run
// prepares again; after a stop, a new channel starts with an empty record, and its first call is
// session.prepare.
TEST_F(VmManagerTest, SessionsArePreparedOncePerBoot) {
  ASSERT_TRUE(run("conv", "a"));
  ASSERT_TRUE(run("conv", "b"));
  EXPECT_EQ(vm_->channel()->methods(), (std::vector<std::string>{"session.prepare", "exec", "exec"}));
  manager_->remove_session("conv");
  ASSERT_TRUE(run("conv", "c"));
  EXPECT_EQ(vm_->channel()->methods(),
            (std::vector<std::string>{"session.prepare", "exec", "exec", "session.remove", "session.prepare", "exec"}));
  manager_->stop(*app_);
  ASSERT_TRUE(run("conv", "d"));
  EXPECT_EQ(vm_->starts(), 2);
  EXPECT_EQ(vm_->channel()->methods(), (std::vector<std::string>{"session.prepare", "exec"}));
}

TEST_F(VmManagerTest, ExecCarriesTheFixedEnvironmentAndLimits) {
  auto out = manager_->run(*app_, image_, request("conv", "call-1", 120s));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->stdout_text, "hi\n");
  EXPECT_EQ(out->exit_code, 0);
  const auto calls = vm_->channel()->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].params, (Json{{"conversationId", "conv"}}));
  EXPECT_EQ(calls[0].timeout, 30s);
  const auto& exec = calls[1];
  // The host waits 30 s longer than the limit given to the guest, 150 s against 120 s, which
  // leaves time for the guest's own time-out to come back as an answer.
  EXPECT_EQ(exec.timeout, 150s);
  EXPECT_EQ(exec.params["processId"], "call-1");
  EXPECT_EQ(exec.params["program"], "bash");
  EXPECT_EQ(exec.params["cwd"], "/mnt/user-data/outputs");
  EXPECT_EQ(exec.params["timeoutMs"], 120000);
  EXPECT_EQ(exec.params["stdoutLimit"], (Json{{"head", 12288}, {"tail", 18432}}));
  EXPECT_EQ(exec.params["env"].size(), 13u);
  EXPECT_EQ(exec.params["env"]["ZORV_SOFFICE"], "/usr/bin/soffice");
  EXPECT_EQ(exec.params["env"]["MPLCONFIGDIR"], "/tmp/mpl");

  vm_->set_handler([](const Call& c) -> std::expected<Json, DocRuntimeError> {
    if (c.method == "exec") return exec_result(std::nullopt);
    return Json::object();
  });
  manager_->stop(*app_);
  // 1,500,999,999 ns is cut to 1500 ms, not rounded up to 1501.
  auto r = request("conv", "call-2", std::chrono::nanoseconds(1'500'999'999));
  r.guest_cwd = "/mnt/user-data/uploads";
  auto none = manager_->run(*app_, image_, r);
  ASSERT_TRUE(none);
  // A missing exit code is passed on as empty; it is neither an error nor 0.
  EXPECT_FALSE(none->exit_code);
  EXPECT_EQ(vm_->channel()->calls().back().params["timeoutMs"], 1500);
  EXPECT_EQ(vm_->channel()->calls().back().params["cwd"], "/mnt/user-data/uploads");
}

// Neither the first nor the last value is picked: the whole result is refused and the member
// named. The final round accepts the same members when each appears once.
TEST_F(VmManagerTest, AnExecResultWithARepeatedMemberIsRefused) {
  const std::string rest =
      R"("stderr":"","truncated":false,"timedOut":false,"durationMs":1,"oomKilled":false,"peakMemoryBytes":1})";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"stdout":"a","stdout":"b",)" + rest, "stdout"},
      {R"({"exitCode":0,"exitCode":1,"stdout":"",)" + rest, "exitCode"},
  };
  for (const auto& [raw, member] : cases) {
    vm_->set_raw_exec(raw);
    // The first stop finds nothing running; the later ones force a boot that picks up the new
    // text.
    manager_->stop(*app_);
    auto out = run("conv", "dup");
    ASSERT_FALSE(out) << raw;
    EXPECT_EQ(out.error(), (DocRuntimeError{DocErrorCode::IoError,
                                            "Fehler in der Dokument-VM: invalid params: "
                                            "duplicate field `" +
                                                member + "`"}));
  }
  vm_->set_raw_exec(R"({"stdout":"once","exitCode":4,)" + rest);
  manager_->stop(*app_);
  auto once = run("conv", "once");
  ASSERT_TRUE(once) << once.error().message;
  EXPECT_EQ(once->stdout_text, "once");
  EXPECT_EQ(once->exit_code, 4);
}

// Ids and image are checked before the boot, which the start count of 0 proves. The installed copy
// still has version 1; the image handed to run has 2 and is turned away.
TEST_F(VmManagerTest, BadIdsAndAForeignImageNeverStartTheMachine) {
  EXPECT_EQ(run(std::string(129, 'a'), "a").error(),
            (DocRuntimeError{DocErrorCode::SessionInvalid, "Ungültige Sitzungs-ID."}));
  EXPECT_EQ(run("conv", "a.b").error(), (DocRuntimeError{DocErrorCode::SpawnFailed, "Ungültige Aufruf-ID."}));
  image_.protocol_version = 2;
  EXPECT_EQ(run("conv", "a").error().code, DocErrorCode::ProtocolMismatch);
  EXPECT_EQ(vm_->starts(), 0);
}

// exec stays blocked until kill arrives, so the cancel surely falls within the run. The guest then
// reports a normal exit code 0, and the run must still end as Cancelled.
TEST_F(VmManagerTest, ACancelDuringExecWinsOverTheGuestsAnswer) {
  std::promise<void> exec_arrived;
  std::promise<void> killed;
  // Shared, because std::function needs a handler it can copy and a plain std::future is
  // move-only.
  auto killed_f = killed.get_future().share();
  vm_->set_handler([&, killed_f](const Call& c) -> std::expected<Json, DocRuntimeError> {
    if (c.method == "exec") {
      exec_arrived.set_value();
      killed_f.wait();
      return exec_result();
    }
    if (c.method == "kill") {
      EXPECT_EQ(c.params, (Json{{"processId", "x1"}}));
      EXPECT_EQ(c.timeout, 5s);
      killed.set_value();
    }
    return Json::object();
  });
  auto r = std::async(std::launch::async, [&] { return run("conv", "x1"); });
  exec_arrived.get_future().wait();
  EXPECT_TRUE(cancels().cancel("x1"));
  EXPECT_EQ(r.get().error(), (DocRuntimeError{DocErrorCode::Cancelled, "Die Ausführung wurde abgebrochen."}));
  EXPECT_FALSE(cancels().cancel("x1")) << "unregistered after the run";
}

TEST_F(VmManagerTest, ACancelBeforeTheRunSendsKillButNoExec) {
  // The id is not running, so cancel returns false, yet the request is remembered. The run under
  // that id still boots and prepares, then sends kill in place of exec.
  EXPECT_FALSE(cancels().cancel("early"));
  EXPECT_EQ(run("conv", "early").error().code, DocErrorCode::Cancelled);
  EXPECT_EQ(vm_->channel()->methods(), (std::vector<std::string>{"session.prepare", "kill"}));
}

// The caller gets the connection error itself, while the state says that the machine ended
// unexpectedly. Starts add up to 3: run a, run b after the stop, and run c after the failure.
TEST_F(VmManagerTest, AMachineThatDiedUnderARunIsFailedAndStartedAnew) {
  ASSERT_TRUE(run("conv", "a"));
  vm_->set_handler([&](const Call& c) -> std::expected<Json, DocRuntimeError> {
    if (c.method == "exec") {
      vm_->die();
      return std::unexpected(DocRuntimeError{DocErrorCode::VmUnresponsive, "Die Verbindung zur VM wurde getrennt."});
    }
    return Json::object();
  });
  manager_->stop(*app_);
  EXPECT_EQ(run("conv", "b").error().message, "Die Verbindung zur VM wurde getrennt.");
  EXPECT_EQ(manager_->state(),
            (VmStateCopy{VmStateKind::Failed,
                         DocRuntimeError{DocErrorCode::VmUnresponsive, "Die Dokument-VM wurde unerwartet beendet."}}));
  // The dead machine is cleared through shutdown_within; the earlier stop is not in this list.
  EXPECT_EQ(vm_->shutdowns(), (std::vector<std::chrono::milliseconds>{5s}));
  vm_->set_handler(normal_guest);
  EXPECT_TRUE(run("conv", "c"));
  EXPECT_EQ(vm_->starts(), 3);
}

// A stop sends two events, and none when already stopped. The way out on exit differs: it uses
// shutdown_within with 5 s, sends no events and leaves the state Stopped.
TEST_F(VmManagerTest, StopAndExit) {
  manager_->stop(*app_);
  EXPECT_EQ(events_.load(), 0) << "stop while stopped sends nothing";
  ASSERT_TRUE(run("conv", "a"));
  const int after_start = events_.load();
  EXPECT_EQ(after_start, 2);  // Starting, Running
  manager_->stop(*app_);
  EXPECT_EQ(events_.load(), after_start + 2);  // Stopping, Stopped
  EXPECT_EQ(vm_->stops(), 1);
  EXPECT_EQ(kind(), VmStateKind::Stopped);
  manager_->remove_session("conv");  // nothing to send while stopped

  ASSERT_TRUE(run("conv", "b"));
  const int before_exit = events_.load();
  manager_->shutdown_on_exit(*app_);
  EXPECT_EQ(kind(), VmStateKind::Stopped);
  EXPECT_EQ(events_.load(), before_exit);
  EXPECT_EQ(vm_->shutdowns(), (std::vector<std::chrono::milliseconds>{5s}));
}

// The base constructor has already made a manager before the fake clock is set, so SetUp makes
// another. clock_ is destroyed before the base members; the manager is therefore reset here, and
// the global clock pointer cleared after it.
class WatchdogTest : public VmManagerTest {
 protected:
  WatchdogTest() { base::set_clock_for_testing(&clock_); }
  ~WatchdogTest() override {
    manager_.reset();
    base::set_clock_for_testing(nullptr);
  }
  // The manager is made again so its activity clock reads the fake clock.
  void SetUp() override { make_manager(); }
  // Goes in 5 s steps so that work due on the way sees the times in between, not one jump. A total
  // that is no multiple of 5 is rounded up: 7 s moves the clock 10 s.
  void advance(std::chrono::seconds total) {
    for (auto s = 0s; s < total; s += 5s) clock_.advance(5s);
  }
  base::FakeClock clock_;
};

TEST_F(WatchdogTest, AnIdleMachineStopsBetween600And605Seconds) {
  ASSERT_TRUE(run("conv", "a"));
  advance(595s);
  EXPECT_EQ(kind(), VmStateKind::Running);
  advance(10s);
  EXPECT_EQ(kind(), VmStateKind::Stopped);
  EXPECT_EQ(vm_->stops(), 1);
  // Pings went every 30 s while it ran.
  int pings = 0;
  for (const auto& m : vm_->channel()->methods()) pings += m == "ping";
  // Pings at 30, 60 and so on up to 570 s make 19; the stop comes before a twentieth.
  EXPECT_EQ(pings, 19);
}

TEST_F(WatchdogTest, ThreeMissedPingsRestartOnceThenFail) {
  base::LogCapture log;
  ASSERT_TRUE(run("conv", "a"));
  vm_->set_handler([](const Call& c) -> std::expected<Json, DocRuntimeError> {
    if (c.method == "ping")
      return std::unexpected(
          DocRuntimeError{DocErrorCode::VmUnresponsive, "Die VM hat auf „ping“ nicht rechtzeitig geantwortet."});
    return normal_guest(c);
  });
  // The first boot's channel answered pings normally; make the present one silent.
  manager_->stop(*app_);
  ASSERT_TRUE(run("conv", "b"));
  // A successful run cleared `restarted`; three missed pings (30, 60, 90 s) restart once.
  advance(90s);
  EXPECT_EQ(vm_->starts(), 3);
  EXPECT_EQ(kind(), VmStateKind::Running);
  // The new boot goes silent too before any run succeeds: Failed, no further start.
  advance(95s);
  // 95 s covers three more missed pings, at 30, 60 and 90 s of the new boot; a second restart
  // would raise the count to 4.
  EXPECT_EQ(vm_->starts(), 3);
  EXPECT_EQ(manager_->state(),
            (VmStateCopy{VmStateKind::Failed,
                         DocRuntimeError{DocErrorCode::VmUnresponsive, "Die Dokument-VM reagiert nicht mehr."}}));
  bool logged = false;
  for (const auto& l : log.lines()) logged = logged || l.starts_with("doc-vm: ping 3/3 failed: ");
  EXPECT_TRUE(logged);
}

// A run in progress keeps the machine past 600 s, and the idle time counts from its end. The
// result is fetched before the clock moves on, so that the end falls at 700 s: still up at 1295 s,
// stopped by 1305 s.
TEST_F(WatchdogTest, ARunLongerThanTheIdleLimitKeepsTheMachine) {
  std::promise<void> exec_arrived;
  std::promise<void> finish;
  auto finish_f = finish.get_future().share();
  vm_->set_handler([&, finish_f](const Call& c) -> std::expected<Json, DocRuntimeError> {
    if (c.method == "exec") {
      exec_arrived.set_value();
      finish_f.wait();
      return exec_result();
    }
    return Json::object();
  });
  auto r = std::async(std::launch::async, [&] { return run("conv", "long"); });
  exec_arrived.get_future().wait();
  advance(700s);
  EXPECT_EQ(kind(), VmStateKind::Running);
  finish.set_value();
  ASSERT_TRUE(r.get());
  advance(595s);
  EXPECT_EQ(kind(), VmStateKind::Running);
  advance(10s);
  EXPECT_EQ(kind(), VmStateKind::Stopped);
}

}  // namespace
}  // namespace doc_runtime::vm
