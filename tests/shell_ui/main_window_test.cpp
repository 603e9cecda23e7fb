// The main window's hide (with the full-screen race between the window manager's report and
// the fallback), the reveal once the front end has built its first screen, and the focus.
#include "shell_ui/main_window.h"

#include <chrono>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "framework/app.h"
#include "shell_ui/hidden_launch.h"
#include "support/fake_backend.h"
#include "update_and_reporting/auto_update.h"

namespace {

using namespace std::chrono_literals;
using Effects = std::vector<std::string>;

// "main" and "quick-input", either of them possibly in full screen.
class Windows : public test_support::FakeBackend {
 public:
  Windows() : FakeBackend({"main", "quick-input"}) {}
  // One value answers for whatever label is asked about, so a test sets it for both windows at
  // once. A leave request does not reset it: the backend goes on reporting full screen until the
  // test changes the flag.
  std::atomic<bool> fullscreen{false};
  std::atomic<bool> refuse_leaving{false};

  base::Result<framework::WindowDetails> window_details(std::string_view label) const override {
    framework::WindowDetails d;
    d.label = std::string(label);
    d.fullscreen = fullscreen;
    return d;
  }
  // Records a request only if it explicitly turns full screen off. A restore with fullscreen unset
  // or true succeeds without a trace, and a refusal returns before the record, so a refused leave
  // is missing from the effects.
  base::Status restore_window(std::string_view label, const framework::WindowRestore& r) override {
    if (r.fullscreen && !*r.fullscreen) {
      if (refuse_leaving) return base::fail("refused");
      record("leave-fullscreen " + std::string(label));
    }
    return {};
  }
};

class MainWindowHide : public ::testing::Test {
 protected:
  // The fake clock goes in before the test body, so the two-second fallback is measured on it and
  // runs when a test advances it, not in real time.
  void SetUp() override { base::set_clock_for_testing(&clock_); }
  void TearDown() override {
    // The exit comes before the clock is taken away, so a fallback still pending is cancelled
    // while the clock it waits on is in place.
    exit();
    base::set_clock_for_testing(nullptr);
  }

  void install() { shell_ui::install(app_, "main"); }
  void hide() { shell_ui::hide_main_window(app_, "main"); }
  void left_fullscreen(std::string_view label) {
    framework::WindowEvent event{framework::WindowEventKind::LeftFullscreen, label};
    app_.deliver_window_event(event);
  }
  // The exit cancels every fallback; none acts afterwards.
  void exit() {
    // A test may already have exited, directly or through let_fallbacks_run(), and TearDown calls
    // this again; the guard delivers the event once.
    if (exited_) return;
    exited_ = true;
    framework::RunEvent event{framework::RunEventKind::Exit, 0};
    app_.deliver_run_event(event);
  }
  // Past the fallbacks' deadline: advance() returns once they have run.
  void let_fallbacks_run() {
    clock_.advance(2s);
    exit();
  }

  // The order of declaration matters: members are destroyed from the last to the first, so app_
  // goes before the backend it points to and before the clock.
  base::FakeClock clock_;
  Windows backend_;
  framework::App app_{framework::AppPaths{}, &backend_};
  bool exited_ = false;
};

TEST_F(MainWindowHide, OutsideFullScreenTheWindowHidesAtOnceWithoutAFallback) {
  install();
  hide();
  EXPECT_EQ(backend_.effects(), Effects{"hide main"});
  // Five seconds is well past the two-second deadline, so a fallback started by mistake would show
  // up as a second "hide main".
  clock_.advance(5s);
  EXPECT_EQ(backend_.effects(), Effects{"hide main"});
}

TEST_F(MainWindowHide, InFullScreenWithoutTheStateTheWindowHidesAtOnce) {
  backend_.fullscreen = true;
  // install() is left out on purpose. Without its state nothing could wait for the report, so the
  // hide skips the leave request altogether.
  hide();
  EXPECT_EQ(backend_.effects(), Effects{"hide main"});
}

TEST_F(MainWindowHide, InFullScreenTheWindowHidesOnceWhenItHasLeftFullScreen) {
  install();
  backend_.fullscreen = true;
  hide();
  EXPECT_EQ(backend_.effects(), Effects{"leave-fullscreen main"});
  left_fullscreen("quick-input");  // another window's report
  EXPECT_EQ(backend_.effects(), Effects{"leave-fullscreen main"});
  // The first report takes the pending hide; the repeated one finds nothing pending and adds no
  // effect.
  left_fullscreen("main");
  left_fullscreen("main");
  EXPECT_EQ(backend_.effects(), (Effects{"leave-fullscreen main", "hide main"}));
  // The deadline passes after the report has already hidden the window, which shows that report
  // and fallback draw on the same pending hide.
  let_fallbacks_run();
  EXPECT_EQ(backend_.effects(), (Effects{"leave-fullscreen main", "hide main"}));
}

TEST_F(MainWindowHide, WithoutAReportTheFallbackHidesAfterTwoSeconds) {
  install();
  backend_.fullscreen = true;
  hide();
  // The two steps pin the deadline: at 1999 ms the hide is still pending, and one more millisecond
  // makes exactly 2000 ms and runs it.
  clock_.advance(1999ms);
  EXPECT_EQ(backend_.effects(), Effects{"leave-fullscreen main"});
  clock_.advance(1ms);
  EXPECT_EQ(backend_.effects(), (Effects{"leave-fullscreen main", "hide main"}));
  // The flag was taken: a late report hides nothing.
  left_fullscreen("main");
  EXPECT_EQ(backend_.effects(), (Effects{"leave-fullscreen main", "hide main"}));
}

TEST_F(MainWindowHide, ASecondHideWhilePendingStillHidesOnce) {
  install();
  backend_.fullscreen = true;
  hide();
  // The backend still reports full screen, so the second call sends its own leave request, hence
  // two of them in the effects. Both calls share one pending flag, so a single report hides the
  // window once and the fallbacks then find the flag gone.
  hide();
  left_fullscreen("main");
  let_fallbacks_run();
  EXPECT_EQ(backend_.effects(), (Effects{"leave-fullscreen main", "leave-fullscreen main", "hide main"}));
}

TEST_F(MainWindowHide, WhenLeavingFullScreenFailsTheWindowHidesAtOnce) {
  install();
  backend_.fullscreen = true;
  backend_.refuse_leaving = true;
  hide();
  EXPECT_EQ(backend_.effects(), Effects{"hide main"});
  // The refused leave must not keep a hide pending either: neither a later report nor the passed
  // deadline may add a second one.
  left_fullscreen("main");
  clock_.advance(5s);
  EXPECT_EQ(backend_.effects(), Effects{"hide main"});
}

TEST_F(MainWindowHide, TheExitStopsAPendingFallback) {
  install();
  backend_.fullscreen = true;
  hide();
  exit();
  // The deadline passes after the exit, and the effects still end with the leave request: the
  // cancelled fallback never hides the window.
  clock_.advance(5s);
  EXPECT_EQ(backend_.effects(), Effects{"leave-fullscreen main"});
}

TEST_F(MainWindowHide, OnlyAClosingMainIsKeptAndHidden) {
  install();
  struct Case {
    std::string_view label;
    framework::WindowEventKind kind;
    bool kept;
    Effects effects;
  } cases[] = {
      {"main", framework::WindowEventKind::CloseRequested, true, {"hide main"}},
      {"quick-input", framework::WindowEventKind::CloseRequested, false, {}},
      {"panel-1", framework::WindowEventKind::CloseRequested, false, {}},
      {"main", framework::WindowEventKind::LeftFullscreen, false, {}},
  };
  for (const auto& c : cases) {
    // One backend serves all the rows, so the effects of the row before are dropped first.
    backend_.clear();
    bool prevent = false;
    // The handler answers through the pointer: prevent turns true where the close is to be
    // stopped. The last row has no hide pending, so leaving full screen has no effect there.
    framework::WindowEvent event{c.kind, c.label, &prevent};
    handle_window_event(app_, event);
    EXPECT_EQ(prevent, c.kept) << c.label;
    EXPECT_EQ(backend_.effects(), c.effects) << c.label;
  }
}

// The reveal paths with the states they read.
struct Reveal : ::testing::Test {
  test_support::FakeBackend backend{{"main"}};
  framework::App app{framework::AppPaths{}, &backend};
  std::shared_ptr<HiddenLaunch> launch = std::make_shared<HiddenLaunch>();
  std::shared_ptr<update_and_reporting::AutoUpdateState> update =
      std::make_shared<update_and_reporting::AutoUpdateState>();
  // Compared as a whole list, so the order counts too: the window is shown first and focused
  // second.
  const Effects shown{"show main", "focus main"};
};

TEST_F(Reveal, TheFrontEndRevealsUnlessHiddenOrHeldBack) {
  struct Case {
    const char* name;
    bool with_launch, hidden, with_update;
    // Stored as startup_phase: 0 lets the reveal through, while 1 and 2 hold it back. Where
    // with_update is false the value reaches no managed state.
    int phase;
    bool revealed;
  } cases[] = {
      {"plain launch", true, false, true, 0, true},     {"hidden launch", true, true, true, 0, false},
      {"update checking", true, false, true, 1, false}, {"update acting", true, false, true, 2, false},
      {"no update state", true, false, false, 0, true}, {"no states at all", false, false, false, 0, true},
  };
  // Each row builds its own app, backend and states, because a reveal leaves marks (painted,
  // already shown) that would change the result of the next row.
  for (const auto& c : cases) {
    test_support::FakeBackend windows{{"main"}};
    framework::App a{framework::AppPaths{}, &windows};
    auto l = std::make_shared<HiddenLaunch>();
    l->hidden = c.hidden;
    if (c.with_launch) a.states().manage(l, "HiddenLaunch");
    auto u = std::make_shared<update_and_reporting::AutoUpdateState>();
    u->startup_phase = c.phase;
    if (c.with_update) a.states().manage(u, "AutoUpdateState");
    reveal_main_window(a);
    EXPECT_EQ(windows.effects(), c.revealed ? shown : Effects{}) << c.name;
    if (c.with_launch) {
      // The paint is noted even when the reveal is held back; reveal_if_painted() relies on that
      // to show the window later. The reveal itself leaves the hidden flag as it was.
      EXPECT_TRUE(l->painted.load()) << c.name;
      EXPECT_EQ(l->hidden.load(), c.hidden) << c.name;
    }
  }
}

TEST_F(Reveal, TheUpdateStartUpRevealsOnlyOnceTheFrontEndHasPainted) {
  app.states().manage(launch, "HiddenLaunch");
  app.states().manage(update, "AutoUpdateState");
  // It ends before the paint: nothing, then the paint reveals.
  reveal_if_painted(app);
  EXPECT_TRUE(backend.effects().empty());
  reveal_main_window(app);
  EXPECT_EQ(backend.effects(), shown);
  // Another start: the paint while it holds the window back, nothing until it ends and reveals.
  test_support::FakeBackend windows{{"main"}};
  framework::App again{framework::AppPaths{}, &windows};
  // A fresh HiddenLaunch starts unpainted, while the update state is shared with the first app and
  // only has its phase changed.
  again.states().manage(std::make_shared<HiddenLaunch>(), "HiddenLaunch");
  again.states().manage(update, "AutoUpdateState");
  update->startup_phase = 1;
  reveal_main_window(again);
  EXPECT_TRUE(windows.effects().empty());
  update->startup_phase = 0;
  reveal_if_painted(again);
  EXPECT_EQ(windows.effects(), shown);
}

TEST_F(Reveal, AHiddenLaunchStaysHiddenUntilSomethingAsksForMain) {
  launch->hidden = true;
  app.states().manage(launch, "HiddenLaunch");
  reveal_main_window(app);
  reveal_if_painted(app);
  EXPECT_TRUE(backend.effects().empty());
  // Neither reveal showed the window, yet the paint was remembered, so from here on the hidden
  // flag alone holds it back.
  EXPECT_TRUE(launch->painted.load());
  focus_main_window(app);  // the tray, a second launch
  EXPECT_EQ(backend.effects(), shown);
  EXPECT_FALSE(launch->hidden.load());
  // Shown once: the update's end does not bring it forward again.
  backend.clear();
  // By now the launch is painted and no longer hidden, so what keeps this call quiet is that main
  // has been shown before.
  reveal_if_painted(app);
  EXPECT_TRUE(backend.effects().empty());
}

// A main window the user closed stays closed when a reveal that comes by itself arrives late
// (the first screen built after a second launch showed main, the start-up update's end); what
// the user asks for still shows it.
TEST_F(Reveal, AClosedMainIsNotBroughtBackByALateReveal) {
  struct Case {
    const char* first_show;
    bool hidden_launch;
    // A plain function pointer is enough, as none of the lambdas captures anything. The last row
    // shows main through the app itself instead of a reveal function, and the late reveals must
    // still know of it.
    void (*show)(framework::App&);
  } cases[] = {
      {"a second launch of a hidden launch", true, [](framework::App& a) { focus_main_window(a); }},
      {"the front end's first screen", false, [](framework::App& a) { reveal_main_window(a); }},
      {"the front end's own show", false, [](framework::App& a) { (void)a.show_window("main"); }},
  };
  for (const auto& c : cases) {
    test_support::FakeBackend windows{{"main"}};
    framework::App a{framework::AppPaths{}, &windows};
    auto l = std::make_shared<HiddenLaunch>();
    l->hidden = c.hidden_launch;
    a.states().manage(l, "HiddenLaunch");
    c.show(a);
    bool prevent = false;
    framework::WindowEvent close{framework::WindowEventKind::CloseRequested, "main", &prevent};
    handle_window_event(a, close);
    // Only the last effect is checked, since the show before it has left its own entries.
    EXPECT_EQ(windows.effects().back(), "hide main") << c.first_show;
    windows.clear();
    reveal_main_window(a);
    reveal_if_painted(a);
    EXPECT_TRUE(windows.effects().empty()) << c.first_show;
    focus_main_window(a);  // the tray
    EXPECT_EQ(windows.effects(), shown) << c.first_show;
  }
}

TEST_F(Reveal, FocusWithoutAMainWindowStillClearsTheHiddenLaunch) {
  test_support::FakeBackend none{{"quick-input"}};
  framework::App a{framework::AppPaths{}, &none};
  launch->hidden = true;
  a.states().manage(launch, "HiddenLaunch");
  // There is no "main" to show, so the effects stay empty, but the request still ends the hidden
  // launch: a main window that appears later is not held back by the flag.
  focus_main_window(a);
  EXPECT_FALSE(launch->hidden.load());
  EXPECT_TRUE(none.effects().empty());
}

}  // namespace
