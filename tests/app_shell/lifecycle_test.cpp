/*
 * Drives the shell's timed and event-driven behaviour against a fake window backend: the watchdog
 * that reveals a hidden main window, the handling of run events, the termination signals and the
 * alive marker. Except in the signal test, time comes from a FakeClock installed for the whole
 * process, so a test moves it by hand and must uninstall it before the clock object goes. The
 * tests place shared state objects in the application's registry and keep their own pointers,
 * which lets them change a state while the code under test is using it. Results are read from the
 * backend's counts, the state flags or the marker files.
 */
#include "app_shell/internal/lifecycle.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/temp_home.h"
#include "framework/app_data_files.h"
#include "shell_ui/hidden_launch.h"
#include "support/fake_backend.h"
#include "update_and_reporting/auto_update.h"
#include "update_and_reporting/telemetry_exit.h"
#include "voice/dictation_overlay.h"

namespace {

using namespace std::chrono_literals;

// One window "main", hidden until shown.
struct OneWindow : test_support::FakeBackend {
  OneWindow() : FakeBackend({"main"}) {}
  // Being a count, an expected 1 also rules out a second reveal.
  int shown() const { return count("show main"); }
};

// Holds one application with the states the watchdog consults. The watchdog itself is made by
// start(), so a test can set those states first.
class Watchdog : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed before any watchdog exists, so that its delay is measured on the fake clock from
    // the beginning.
    base::set_clock_for_testing(&clock_);
    app_.states().manage(launch_, "HiddenLaunch");
    app_.states().manage(update_, "AutoUpdateState");
  }
  void TearDown() override {
    // The watchdog goes first, while the clock it was started under is still installed.
    dog_.reset();
    base::set_clock_for_testing(nullptr);
  }
  // When called again, the new watchdog is built before the assignment destroys the old one.
  void start() { dog_ = std::make_unique<app_shell::RevealWatchdog>(app_); }
  bool waiting() const { return dog_->waiting(); }

  base::FakeClock clock_;
  OneWindow backend_;
  // Holds a pointer to backend_, so it must stay declared after it: members are destroyed in
  // reverse order.
  framework::App app_{framework::AppPaths{}, &backend_};
  std::shared_ptr<HiddenLaunch> launch_ = std::make_shared<HiddenLaunch>();
  std::shared_ptr<update_and_reporting::AutoUpdateState> update_ =
      std::make_shared<update_and_reporting::AutoUpdateState>();
  std::unique_ptr<app_shell::RevealWatchdog> dog_;
};

TEST_F(Watchdog, ShowsMainAfterFiveSeconds) {
  start();
  clock_.advance(4999ms);
  EXPECT_EQ(backend_.shown(), 0);
  EXPECT_TRUE(waiting());
  // Completes exactly 5,000 ms; the limit itself already counts as elapsed.
  clock_.advance(1ms);
  EXPECT_EQ(backend_.shown(), 1);
  EXPECT_FALSE(waiting());
}

TEST_F(Watchdog, WaitsUpToSixtySecondsForTheStartupUpdate) {
  // A nonzero phase makes the watchdog hold back; it stays at 1 for the whole test, so only the
  // time limit can end the wait.
  update_->startup_phase = 1;
  start();
  clock_.advance(5s);
  // 59.75 s of 250 ms steps: still waiting.
  for (int i = 0; i < 239; ++i) clock_.advance(250ms);
  EXPECT_EQ(backend_.shown(), 0);
  EXPECT_TRUE(waiting());
  // The 240th step: 240 x 250 ms = 60 s on top of the first 5 s, so main appears 65 s after the
  // start even though the update never finished.
  clock_.advance(250ms);
  EXPECT_EQ(backend_.shown(), 1);
  EXPECT_FALSE(waiting());
}

TEST_F(Watchdog, StopsWaitingWhenTheUpdateIsOver) {
  update_->startup_phase = 1;
  start();
  clock_.advance(5s);
  clock_.advance(250ms);
  EXPECT_EQ(backend_.shown(), 0);
  // The change alone reveals nothing; the watchdog notices it at its next 250 ms step.
  update_->startup_phase = 0;
  clock_.advance(250ms);
  EXPECT_EQ(backend_.shown(), 1);
}

TEST_F(Watchdog, LeavesAHiddenLaunchAVisibleMainAndAClosedMainAlone) {
  struct Case {
    const char* name;
    bool hidden, visible, shown_before;
  } cases[] = {
      {"hidden launch", true, false, false},
      {"visible main", false, true, false},
      {"main shown and closed by the user", false, false, true},
  };
  // The cases share one backend, so the count has to stay 0 across all of them, and each start()
  // replaces the watchdog of the case before.
  for (const auto& c : cases) {
    launch_->hidden = c.hidden;
    // Set while main is not visible, this flag is what separates a window the user closed from one
    // that was never revealed.
    launch_->shown = c.shown_before;
    backend_.set_visible("main", c.visible);
    start();
    clock_.advance(5s);
    EXPECT_FALSE(waiting());
    EXPECT_EQ(backend_.shown(), 0) << c.name;
  }
}

TEST_F(Watchdog, AStoppedWatchdogNeverShowsMain) {
  start();
  dog_->stop();
  // Far beyond the 5 s limit, so a timer that was still armed would have fired.
  clock_.advance(1min);
  EXPECT_EQ(backend_.shown(), 0);
}

TEST(RunEvents, OnlyTheRestartCodeSetsTheRestartFlag) {
  struct Case {
    std::optional<int> code;
    bool restart;
  } cases[] = {{app_shell::kRestartExitCode, true}, {0, false}, {std::nullopt, false}, {-1, false}};
  // Each case has a fresh update state, since a flag set by the restart code would otherwise carry
  // over to the next one.
  for (const auto& c : cases) {
    OneWindow backend;
    framework::App app(framework::AppPaths{}, &backend);
    auto update = std::make_shared<update_and_reporting::AutoUpdateState>();
    app.states().manage(update, "AutoUpdateState");
    framework::RunEvent event{framework::RunEventKind::ExitRequested, c.code};
    app_shell::handle_run_event(app, event);
    // -999 only labels the case without a code in a failure message.
    EXPECT_EQ(update->restart_requested.load(), c.restart) << c.code.value_or(-999);
  }
}

// The overlay owns the activation while it shows and for less than 1,500 ms after it was hidden:
// at 1,499 ms main stays as it is, at 1,500 ms it is shown.
TEST(RunEvents, ReopenFocusesMainUnlessDictationOwnsTheActivation) {
  base::FakeClock clock;
  base::set_clock_for_testing(&clock);
  // Shown, hidden 1,499 ms ago, hidden 1,500 ms ago, never shown.
  struct Case {
    bool showing;
    std::optional<std::chrono::milliseconds> hidden_ago;
    bool owns;
  } cases[] = {{true, std::nullopt, true},
               {false, std::chrono::milliseconds(1'499), true},
               {false, std::chrono::milliseconds(1'500), false},
               {false, std::nullopt, false}};
  for (const auto& c : cases) {
    OneWindow backend;
    framework::App app(framework::AppPaths{}, &backend);
    auto overlay = std::make_shared<DictationOverlayState>();
    overlay->showing = c.showing;
    // Without an age hidden_at keeps its initial value, which stands for an overlay that was never
    // shown.
    if (c.hidden_ago) {
      // Stamps the present and then moves the clock on, which makes the stamp exactly hidden_ago
      // old.
      overlay->hidden_at.with_lock([&](auto& t) { t = clock.steady_now(); });
      clock.advance(*c.hidden_ago);
    }
    app.states().manage(overlay, "DictationOverlayState");
    framework::RunEvent event{framework::RunEventKind::Reopen};
    app_shell::handle_run_event(app, event);
    EXPECT_EQ(backend.shown(), c.owns ? 0 : 1)
        << c.showing << " " << c.hidden_ago.value_or(std::chrono::milliseconds(-1)).count();
  }
  // The clock is a local object, so it must be uninstalled before the test returns.
  base::set_clock_for_testing(nullptr);
}

// The signal lands on a thread that has it open (as a library's thread may) while the main
// thread blocks it: the watcher still takes it, records the clean exit and asks for status 0,
// and the process lives on.
TEST(TerminationSignals, TakenWhicheverThreadTheyLandOn) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    base::TempDir dir;
    OneWindow backend;
    framework::AppPaths paths;
    paths.data_dir = dir.path() / "data";
    {
      framework::App app(paths, &backend);
      update_and_reporting::telemetry_exit::install(app);
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, sig);
      sigset_t old;
      ::pthread_sigmask(SIG_BLOCK, &set, &old);
      std::atomic<bool> done{false};
      // A new thread inherits its creator's mask, with the signal blocked, so it has to empty its
      // own.
      std::thread open_thread([&] {
        sigset_t none;
        sigemptyset(&none);
        ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
        // Returns at once if done is already true, so a store made before this wait is not missed.
        done.wait(false);
      });
      ::kill(::getpid(), sig);
      EXPECT_EQ(backend.wait_exit_request(5s), 0) << sig;
      // Stored before the notify: a thread woken while the value is still false would go back to
      // waiting.
      done = true;
      done.notify_one();
      open_thread.join();
      ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
      // Destroying the application stops and joins its watcher before the 5 s are up.
    }
    // The application built here only supplies the marker's path; the one that wrote the marker is
    // already gone.
    std::ifstream marker(update_and_reporting::telemetry_exit::clean_exit_marker(framework::App(paths, &backend)));
    std::string text;
    marker >> text;
    // A missing marker would leave the text empty and fail here.
    EXPECT_EQ(text.size(), 13u) << sig;
  }
}

// The alive marker: written at once, then every 30 s, until the application goes.
TEST(TelemetryHeartbeat, WritesTheAliveMarkerAtOnceThenEveryThirtySeconds) {
  base::FakeClock clock;
  base::set_clock_for_testing(&clock);
  base::TempDir dir;
  OneWindow backend;
  framework::AppPaths paths;
  paths.data_dir = dir.path() / "data";
  const auto marker = paths.data_dir / framework::app_data::kAliveMarker;
  // Opens the file anew on each call, so it sees the latest write; a missing file reads as an
  // empty string.
  const auto written = [&] {
    std::ifstream in(marker);
    std::string text;
    in >> text;
    return text;
  };
  // The fake time as decimal milliseconds since the epoch, the form the marker is expected to
  // hold.
  const auto now_ms = [&] {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch()).count());
  };
  {
    framework::App app(paths, &backend);
    update_and_reporting::telemetry_exit::install(app);
    const auto first = now_ms();
    clock.advance(0s);  // waits for the write that is due at once
    EXPECT_EQ(written(), first);
    clock.advance(29s);
    EXPECT_EQ(written(), first);
    // Reaches 30 s in total, when the next write is due.
    clock.advance(1s);
    EXPECT_EQ(written(), now_ms());
  }
  const auto last = written();
  // Two further periods would fit into this minute, so a heartbeat that outlived its application
  // would change the text.
  clock.advance(1min);
  EXPECT_EQ(written(), last);
  base::set_clock_for_testing(nullptr);
}

}  // namespace
