// Carrying out the acting tools on a fake desktop: the session record, the indicator, the
// snapshot that ties later actions to what the agent saw, and what reaches the desktop.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/io_error.h"
#include "computer_use/indicator.h"
#include "computer_use/pipeline.h"
#include "framework/timers.h"
#include "support/computer_use/fake_desktop.h"
#include "support/wait_until.h"

namespace {

using namespace computer_use;
using namespace std::chrono_literals;
using cu_test::FakeElement;
using cu_test::Rig;
using nlohmann::json;

// Folds a result into one string so that a test can compare success and failure alike: the JSON
// dump, or "err " and the message. A dump of an object starts with a brace, so checking the first
// three characters against "err" is enough to tell them apart.
std::string text(const base::Result<nlohmann::ordered_json>& r) { return r ? r->dump() : "err " + r.error(); }

// Each test starts with conversation c1 granted the app with pid 41. A second app with pid 50 is
// listed but not granted.
struct Execute : ::testing::Test {
  Rig rig;
  void SetUp() override {
    rig.switch_on();
    rig.backend.one_screen(1920, 1200);
    // With the glow off, clicks in most tests run straight through on the real clock. The glide
    // helper below turns it on again.
    rig.backend.glow_shows = false;
    rig.desktop->apps = {{"org.example.Fixture", "CU Fixture", 41}, {"org.example.Other", "Other", 50}};
    // A fatal failure here keeps the test body from running, so no test goes on without the grant.
    ASSERT_TRUE(cu_grant(rig.app, *rig.state, "c1", {"CU Fixture"}));
    WindowCapture shot;
    shot.image = "/9j/AA==";
    // The position in this list is the number the agent uses, and `handles` must stay parallel to
    // it: element 2 is `elements[2]` and `handles[2]`. The last two flags mark a password field
    // and the focused element, as the expected screenshot text shows.
    shot.elements = {{"AXButton", "OK", std::nullopt, false, false},
                     {"AXButton", "Senden", std::nullopt, false, false},
                     {"AXTextField", "Betreff", std::string("Hallo"), false, true},
                     {"AXTextField", "Passwort", std::nullopt, true, false}};
    const Frame ok{120, 140, 80, 30};
    shot.handles = {{std::make_shared<FakeElement>("AXButton", "OK", ok), ok},
                    {std::make_shared<FakeElement>("AXButton", "Senden"), std::nullopt},
                    {std::make_shared<FakeElement>("AXTextField", "Betreff"), std::nullopt},
                    {std::make_shared<FakeElement>("AXTextField", "Passwort", std::nullopt, true), std::nullopt}};
    shot.title = "CU Fixture";
    // The window is 800x600 on the desktop but 1280x960 in the image, so image coordinates shrink
    // by 0.625 and are then moved by the window's origin. The image point 640,480 becomes 400,300
    // in the window and 500,400 on the desktop.
    shot.frame = {100, 100, 800, 600};
    // The posted lines show this in decimal, as 6291457.
    shot.window_id = 0x600001;
    shot.width = 1280;
    shot.height = 960;
    rig.desktop->shot = shot;
  }
  // `input` must be valid JSON, since parsing throws otherwise. `confirmed` stands for the user's
  // OK to a risky action.
  std::string run(const std::string& tool, const std::string& input, bool confirmed = false,
                  const std::string& conversation = "c1") {
    return text(cu_run(rig.app, *rig.state, conversation, "chat", tool, json::parse(input), confirmed));
  }
  // The answer of a click by coordinate into whose glide `cut_in` comes.
  std::string click_cut_into_in_the_glide(const std::function<void()>& cut_in) {
    base::FakeClock clock;
    // Installed before the click starts, so that the glide sleeps on this clock and ends only when
    // the test advances it.
    base::set_clock_for_testing(&clock);
    rig.backend.glow_shows = true;
    // A click by coordinate needs a screenshot first. This is EXPECT and not ASSERT because the
    // function returns a value, and ASSERT can only be used where the return type is void.
    EXPECT_NE(run("computerScreenshot", R"({"app":"CU Fixture"})").substr(0, 3), "err");
    std::string answer;
    {
      // The click runs on its own thread because it blocks in the glide. The thread joins at the
      // end of this block, so `answer` is completely written before it is returned.
      std::jthread call([&] { answer = run("computerClick", R"({"app":"CU Fixture","coordinate":[640,480]})"); });
      // The glide waits on the clock.
      while (clock.sleepers() < 1) std::this_thread::yield();
      // The click is asleep at this point, after its first checks and before anything is posted,
      // which is the gap these tests are about.
      cut_in();
      // The full length of the glide, the same 420 that the pointer event carries as `glideMs`.
      clock.advance(420ms);
    }
    // The sweep is cancelled while the fake clock is still installed, and the clock is uninstalled
    // before the local object goes away. Swapping these steps would leave a timer or a global
    // pointer on a dead clock.
    rig.state->idle_sweep.cancel();
    base::set_clock_for_testing(nullptr);
    return answer;
  }
};

TEST_F(Execute, AScreenshotAnswersTheImageAndTheNumberedElements) {
  // The role names lose their "AX" prefix, and the value, focus and password marks appear only
  // where they apply. The raw string needs the delimiter x because the text itself contains a
  // closing parenthesis followed by a quote.
  EXPECT_EQ(
      run("computerScreenshot", R"({"app":"CU Fixture"})"),
      R"x({"app":"CU Fixture","window":"CU Fixture","width":1280,"height":960,"image":{"data":"/9j/AA==","mediaType":"image/jpeg"},"elements":"[0] Button \"OK\"\n[1] Button \"Senden\"\n[2] TextField \"Betreff\" = \"Hallo\" (focused)\n[3] TextField \"Passwort\" (password field)"})x");
  // The session record, in its key order, went out with the action.
  const auto emitted = rig.backend.emitted();
  auto status =
      std::find_if(emitted.begin(), emitted.end(), [](const auto& e) { return e.event == "computer-use-status"; });
  // Must be fatal, as the next line dereferences the iterator.
  ASSERT_NE(status, emitted.end());
  // Parsed as ordered_json because plain json sorts its keys, which would hide a change in the
  // order compared below.
  const auto payload = nlohmann::ordered_json::parse(status->payload);
  std::vector<std::string> keys;
  for (const auto& [k, v] : payload["session"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"conversationId", "product", "appName", "bundleId", "action", "actions",
                                            "startedAt", "paused"}));
  EXPECT_EQ(payload["session"]["action"], "Sieht sich das Fenster an");
  EXPECT_TRUE(rig.state->indicator_shown.load());
  // Taking a screenshot is recorded as an action but sends no input to the desktop.
  EXPECT_TRUE(rig.desktop->posted().empty());
}

TEST_F(Execute, AnAppWithoutElementsGetsTheCoordinateHint) {
  // Elements and handles are emptied together to keep the two lists parallel.
  rig.desktop->shot->elements.clear();
  rig.desktop->shot->handles.clear();
  auto r =
      cu_run(rig.app, *rig.state, "c1", "chat", "computerScreenshot", json::parse(R"({"app":"CU Fixture"})"), false);
  EXPECT_EQ((*r)["elements"],
            "(Diese App meldet keine Bedienelemente über die Bedienungshilfen. Arbeite mit Koordinaten im Bild.)");
}

TEST_F(Execute, ElementsAndCoordinatesNeedTheLatestScreenshot) {
  // No screenshot has been taken yet. Element, coordinate and scroll each have their own refusal
  // text.
  EXPECT_EQ(run("computerClick", R"({"app":"CU Fixture","element":0})"),
            "err Element [0] gibt es in der letzten Aufnahme nicht. Nimm zuerst ein neues computerScreenshot.");
  EXPECT_EQ(run("computerClick", R"({"app":"CU Fixture","coordinate":[1,1]})"),
            "err Für Koordinaten zuerst computerScreenshot aufrufen.");
  EXPECT_EQ(run("computerScroll", R"({"app":"CU Fixture"})"), "err Für Scrollen zuerst computerScreenshot aufrufen.");
  ASSERT_NE(run("computerScreenshot", R"({"app":"CU Fixture"})").substr(0, 3), "err");
  // The snapshot has elements 0 to 3, so 4 is the first number past the end.
  EXPECT_EQ(run("computerClick", R"({"app":"CU Fixture","element":4})"),
            "err Element [4] gibt es in der letzten Aufnahme nicht. Nimm zuerst ein neues computerScreenshot.");
  // Just past the image width of 1280. Fractional coordinates are accepted as input, so the bounds
  // check has to work on them without rounding down first.
  EXPECT_EQ(run("computerClick", R"({"app":"CU Fixture","coordinate":[1280.5,0]})"),
            "err Die Koordinate liegt außerhalb der letzten Aufnahme.");
  EXPECT_EQ(run("computerClick", R"({"app":"CU Fixture"})"), "err Gib `element` oder `coordinate` an.");
  // A screenshot in another conversation does not help this one.
  ASSERT_TRUE(cu_grant_conversation(rig.app, *rig.state, "c2"));
  // c2 was granted above, so the refusal comes from its lack of a snapshot and not from a lack of
  // permission. Snapshots belong to one conversation.
  EXPECT_EQ(run("computerClick", R"({"app":"CU Fixture","element":0})", false, "c2"),
            "err Element [0] gibt es in der letzten Aufnahme nicht. Nimm zuerst ein neues computerScreenshot.");
  EXPECT_TRUE(rig.desktop->posted().empty());
}

TEST_F(Execute, ClicksTypingKeysAndScrollsReachTheTargetsWindow) {
  ASSERT_NE(run("computerScreenshot", R"({"app":"CU Fixture"})").substr(0, 3), "err");
  // An element with a handle is pressed through that handle, hence "pressed" here and "clicked"
  // for coordinates.
  EXPECT_EQ(run("computerClick", R"({"app":"CU Fixture","element":0})"),
            R"({"ok":true,"app":"CU Fixture","bundleId":"org.example.Fixture","result":"pressed"})");
  EXPECT_EQ(run("computerClick", R"({"app":"CU Fixture","coordinate":[640,480],"count":2})"),
            R"({"ok":true,"app":"CU Fixture","bundleId":"org.example.Fixture","result":"clicked"})");
  // The count of 7 arrives as 3, and the button written "Right" arrives as left. The image point
  // 0,0 maps to the window's origin at 100,100.
  EXPECT_EQ(run("computerClick", R"({"app":"CU Fixture","coordinate":[0,0],"count":7,"button":"Right"})"),
            R"({"ok":true,"app":"CU Fixture","bundleId":"org.example.Fixture","result":"clicked"})");
  EXPECT_EQ(run("computerType", R"({"app":"CU Fixture","element":2,"text":"Hallo"})"),
            R"({"ok":true,"app":"CU Fixture","bundleId":"org.example.Fixture","result":"inserted"})");
  EXPECT_EQ(run("computerKey", R"({"app":"CU Fixture","keys":"cmd+a"})"),
            R"({"ok":true,"app":"CU Fixture","bundleId":"org.example.Fixture","result":"pressed"})");
  // Without a coordinate the scroll goes to the middle of the window: 100 + 800/2 = 500 and 100 +
  // 600/2 = 400. The omitted horizontal amount is posted as 0, after the vertical 3.
  EXPECT_EQ(run("computerScroll", R"({"app":"CU Fixture","dy":3})"),
            R"({"ok":true,"app":"CU Fixture","bundleId":"org.example.Fixture","result":"scrolled"})");
  EXPECT_EQ(run("computerType", R"({"app":"CU Fixture"})"), "err `text` fehlt.");
  // Comparing the whole list also proves that the refused call without `text` posted nothing.
  EXPECT_EQ(rig.desktop->posted(),
            (std::vector<std::string>{"press 41 6291457 OK 1", "click 41 6291457 left 2 500,400",
                                      "click 41 6291457 left 3 100,100", "type 41 Hallo", "keys 41 6291457 command+a",
                                      "scroll 41 6291457 3 0 500,400"}));
  // The watcher measures the user's input against this time, so acting has to set it.
  EXPECT_GT(rig.state->last_agent_input_ms.load(), 0u);
}

TEST_F(Execute, RiskyActionsWaitForTheUsersOkAndRunOnceConfirmed) {
  ASSERT_NE(run("computerScreenshot", R"({"app":"CU Fixture"})").substr(0, 3), "err");
  // The same tool pressed "OK" without asking in the test above; it is the element "Senden" that
  // makes this press risky.
  EXPECT_EQ(run("computerClick", R"({"app":"CU Fixture","element":1})"),
            "err Diese Aktion braucht die Bestätigung der Person.");
  EXPECT_EQ(run("computerKey", R"({"app":"CU Fixture","keys":"ctrl+enter"})"),
            "err Diese Aktion braucht die Bestätigung der Person.");
  EXPECT_EQ(run("computerKey", R"({"app":"CU Fixture","keys":"cmd+enter"})"),
            "err Diese Aktion braucht die Bestätigung der Person.");
  // Enter with shift runs without confirmation, unlike enter with ctrl or cmd. The compared text
  // is the start of {"ok".
  EXPECT_EQ(run("computerKey", R"({"app":"CU Fixture","keys":"shift+enter"})").substr(0, 3), "{\"o");
  // One entry, so the three refused actions left no trace on the desktop.
  EXPECT_EQ(rig.desktop->posted(), (std::vector<std::string>{"keys 41 6291457 return"}));
  EXPECT_EQ(run("computerClick", R"({"app":"CU Fixture","element":1})", true),
            R"({"ok":true,"app":"CU Fixture","bundleId":"org.example.Fixture","result":"pressed"})");
  EXPECT_EQ(rig.desktop->posted().back(), "press 41 6291457 Senden 1");
  // The session label shows the clicked element.
  auto lock = rig.state->lock();
  EXPECT_EQ((*lock)->session->action, "Klickt „Senden“");
  // The screenshot, shift+enter and the confirmed click make 3. The three refused calls are not
  // counted.
  EXPECT_EQ((*lock)->session->actions, 3u);
}

TEST_F(Execute, APasswordFieldIsNeverTypedInto) {
  ASSERT_NE(run("computerScreenshot", R"({"app":"CU Fixture"})").substr(0, 3), "err");
  // Element 3 is flagged as a password field in both the element list and its handle.
  EXPECT_EQ(run("computerType", R"({"app":"CU Fixture","element":3,"text":"geheim"})"),
            "err In Passwortfelder wird nie getippt. Die Person muss das selbst eingeben.");
  EXPECT_TRUE(rig.desktop->posted().empty());
}

TEST_F(Execute, ACoveredTargetFailsWithTheDesktopsTextAndNothingIsPosted) {
  ASSERT_NE(run("computerScreenshot", R"({"app":"CU Fixture"})").substr(0, 3), "err");
  // Makes the fake desktop turn down the next action with this text, which has to reach the agent
  // unchanged behind "err ".
  rig.desktop->refuse_next(std::string(platform::synthetic_input::kCoveredText));
  EXPECT_EQ(run("computerClick", R"({"app":"CU Fixture","coordinate":[640,480]})"),
            "err " + std::string(platform::synthetic_input::kCoveredText));
  EXPECT_TRUE(rig.desktop->posted().empty());
}

TEST_F(Execute, ARestartedAppNeedsANewScreenshot) {
  ASSERT_NE(run("computerScreenshot", R"({"app":"CU Fixture"})").substr(0, 3), "err");
  // The snapshot was taken from pid 41. The same app under another pid means that its window and
  // handles are out of date.
  rig.desktop->apps[0].pid = 77;
  EXPECT_EQ(run("computerKey", R"({"app":"CU Fixture","keys":"a"})"),
            "err Die App wurde neu gestartet. Nimm zuerst ein neues computerScreenshot.");
  // The session takes over the new pid although the key press was refused.
  EXPECT_EQ((*rig.state->lock())->session->pid, 77);
}

TEST_F(Execute, WithoutAScreenTheIndicatorFailsAndNothingIsOperated) {
  // The indicator has to be up before anything is operated, so having no screen to show it on
  // blocks the action.
  rig.backend.screens.clear();
  EXPECT_EQ(run("computerKey", R"({"app":"CU Fixture","keys":"a"})"), "err Kein Bildschirm gefunden.");
  EXPECT_TRUE(rig.desktop->posted().empty());
  EXPECT_FALSE(rig.state->indicator_shown.load());
  // The attempt is still the session's latest action.
  EXPECT_EQ((*rig.state->lock())->session->action, "Drückt a");
}

TEST_F(Execute, AStopDuringTheGlidePostsNothing) {
  EXPECT_EQ(click_cut_into_in_the_glide([&] { stop_from_hotkey(rig.app); }), "err Gestoppt oder pausiert.");
  EXPECT_TRUE(rig.desktop->posted().empty());
  const auto emitted = rig.backend.emitted();
  // The stop is the last thing emitted: the interrupted click sends no further event once it
  // wakes.
  EXPECT_EQ(emitted.back().event, "computer-use-stopped");
  EXPECT_EQ(emitted.back().payload, R"({"conversationId":"c1","reason":"hotkey"})");
  EXPECT_FALSE(rig.app.window(kPillWindow)->visible);
  // A stop ends the session but keeps the grant, in contrast to a revocation.
  EXPECT_EQ((*rig.state->lock())->grants.at("c1").size(), 1u);
}

TEST_F(Execute, ARevocationDuringTheGlidePostsNothing) {
  // ASSERT is allowed here because the lambda returns nothing. The answer differs from that of a
  // stop, so the agent can tell the two apart.
  EXPECT_EQ(click_cut_into_in_the_glide([&] { ASSERT_TRUE(cu_revoke(*rig.state, "c1")); }),
            "err Die Freigabe für dieses Gespräch wurde zurückgenommen; nichts weiter wurde bedient.");
  EXPECT_TRUE(rig.desktop->posted().empty());
}

// A stop or a revocation that comes while text is typed: it waits for the burst in flight, and
// nothing is posted after it answered.
TEST_F(Execute, StopAndRevokeEndTheTypingUnderWayBeforeTheyAnswer) {
  // `end` is the call that ends the work, and `answer` is what the interrupted typing must return.
  const struct {
    const char* what;
    std::function<void(Rig&)> end;
    const char* answer;
  } cases[] = {
      {"cu_stop", [](Rig& r) { cu_stop(r.app, *r.state); }, "err Gestoppt oder pausiert."},
      {"cu_revoke", [](Rig& r) { ASSERT_TRUE(cu_revoke(*r.state, "c1")); },
       "err Die Freigabe für dieses Gespräch wurde zurückgenommen; nichts weiter wurde bedient."},
  };
  for (const auto& c : cases) {
    // Granted anew in each round, because a revocation takes the grant away.
    ASSERT_TRUE(cu_grant(rig.app, *rig.state, "c1", {"CU Fixture"}));
    std::atomic<bool> done{false};
    // Empty until the burst starts the thread. Being declared outside the callback, it outlives
    // the burst and can be joined afterwards.
    std::optional<std::jthread> ending;
    bool waited = false, answered_early = false;
    rig.desktop->inside_burst = [&](std::size_t sent) {
      // Acts once, in the middle of the first burst of four characters.
      if (sent != 3) return;
      ending.emplace([&] {
        c.end(rig);
        // Set after `end` has returned, so `done` means that the stop or revocation has answered.
        done = true;
      });
      // The ending waits for this burst: it cannot have answered while we are in it.
      waited = test_support::wait_until([&] { return rig.state->input_gate.waiting() == 1; });
      // Read while still inside the burst, when an ending that respects the gate cannot have
      // finished.
      answered_early = done.load();
    };
    // The list of posted input keeps growing across the rounds, so each round compares with its
    // own starting size.
    const auto before = rig.desktop->posted().size();
    EXPECT_EQ(run("computerType", R"({"app":"CU Fixture","text":"abcdefghijklmnop"})"), c.answer) << c.what;
    // Joins the ending thread, so `done` is final when it is checked next.
    ending.reset();
    EXPECT_TRUE(done.load()) << c.what;
    EXPECT_TRUE(waited) << c.what;
    EXPECT_FALSE(answered_early) << c.what;
    const auto posted = rig.desktop->posted();
    // The 16 characters would take four bursts of four. One new entry means that the remaining
    // three were dropped.
    ASSERT_EQ(posted.size(), before + 1) << c.what;
    // The burst in flight went out whole; none after it.
    EXPECT_EQ(posted.back(), "type 41 abcd") << c.what;
  }
}

TEST(Indicator, PillAtTheTopCentreAndAGlowOverEachScreen) {
  Rig rig;
  rig.backend.one_screen(1920, 1200);
  ASSERT_TRUE(ensure_indicator(rig.app, *rig.state));
  const auto effects = rig.backend.effects();
  // The pill is 440 wide, so it is centred at (1920 - 440) / 2 = 740.
  EXPECT_EQ(effects,
            (std::vector<std::string>{
                "create computer-use-glow", "move computer-use-glow 0,0", "size computer-use-glow 1920x1200",
                "ignore-cursor computer-use-glow true", "edge-ring computer-use-glow 6", "show computer-use-glow",
                "create computer-use-pill", "move computer-use-pill 740,36", "show computer-use-pill"}));
  const auto specs = rig.backend.created();
  // Fatal, because the checks below index both entries.
  ASSERT_EQ(specs.size(), 2u);
  for (const auto& s : specs) {
    EXPECT_TRUE(s.always_on_top && s.skip_taskbar && s.transparent && s.sticky) << s.label;
    EXPECT_FALSE(s.decorations || s.focus || s.resizable) << s.label;
  }
  EXPECT_EQ(specs[0].url, "/computer-use-glow");
  EXPECT_FALSE(specs[0].accept_focus);
  EXPECT_EQ(specs[1].url, "/computer-use-pill");
  EXPECT_EQ(specs[1].width, 440);
  EXPECT_EQ(specs[1].height, 52);
  const auto log = *base::read_file(rig.paths().log_dir / "computer-use.log");
  EXPECT_NE(log.find("indicator: shown: screen 0 (Virtual-1) at 0,0 1920x1200: computer-use-glow"), std::string::npos)
      << log;
  // Up already: nothing is built again.
  rig.backend.clear();
  ASSERT_TRUE(ensure_indicator(rig.app, *rig.state));
  EXPECT_TRUE(rig.backend.effects().empty());
  // Hidden behind our back: rebuilt.
  rig.backend.set_visible(kPillWindow, false);
  ASSERT_TRUE(ensure_indicator(rig.app, *rig.state));
  EXPECT_EQ(rig.backend.count("show computer-use-pill"), 1);
  // The hidden pill is shown again in its existing window; no second one is created.
  EXPECT_EQ(rig.backend.count("create computer-use-pill"), 0);
}

TEST(Indicator, ThePointerGoesToTheGlowOfItsScreen) {
  Rig rig;
  framework::MonitorDetails left, right;
  left.name = "L";
  left.rect = {0, 0, 2880, 1800};
  // The scale matters for the pill: 2880 physical pixels are 1440 logical ones, and (1440 - 440) /
  // 2 gives the 500 expected below.
  left.scale_factor = 2;
  right.name = "R";
  right.rect = {2880, 0, 1920, 1080};
  rig.backend.screens = {left, right};
  ASSERT_TRUE(ensure_indicator(rig.app, *rig.state));
  EXPECT_EQ(rig.backend.count("move computer-use-pill 500,36"), 1);
  rig.backend.clear();
  // The point 2940,20 lies on the right screen, which begins at x = 2880.
  EXPECT_TRUE(emit_pointer(rig.app, *rig.state, "click", 2940, 20));
  const auto emitted = rig.backend.emitted();
  // The glow on the other screen is told to hide its pointer first, so that two pointers are never
  // left showing.
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].target, "computer-use-glow");
  EXPECT_EQ(emitted[0].event, "computer-use-pointer-hide");
  EXPECT_EQ(emitted[1].target, "computer-use-glow-1");
  // Coordinates are relative to the glow's own screen: 2940 - 2880 = 60.
  EXPECT_EQ(emitted[1].payload, R"({"glideMs":420,"kind":"click","x":60.0,"y":20.0})");
  rig.backend.clear();
  EXPECT_FALSE(emit_pointer(rig.app, *rig.state, "click", 4800, 0));  // the right edge is no screen's
  // A point outside the screens emits nothing at all, not even the event that hides a pointer.
  EXPECT_TRUE(rig.backend.emitted().empty());
}

TEST(Indicator, TheTestShowsItForTenSecondsThenHidesItWithoutASession) {
  base::FakeClock clock;
  base::set_clock_for_testing(&clock);
  {
    // The rig lives in an inner scope so that it is gone before the fake clock is uninstalled.
    Rig rig;
    rig.backend.one_screen(1920, 1200);
    // Starts as a failure, so the later check cannot pass unless the call has really returned
    // success.
    base::Status shown = base::fail("not run");
    std::atomic<bool> done{false};
    {
      std::jthread call([&] {
        shown = cu_test_indicator(rig.app, *rig.state, false);
        done.store(true);
      });
      while (clock.sleepers() < 1) std::this_thread::yield();
      EXPECT_TRUE(rig.app.window(kPillWindow)->visible);
      // One millisecond short of the ten seconds, to pin the exact end.
      clock.advance(9999ms);
      // Still waiting: a call that ended early would be done well within this bound.
      const auto bound = std::chrono::steady_clock::now() + 300ms;
      while (!done.load() && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
      EXPECT_FALSE(done.load());
      EXPECT_TRUE(rig.app.window(kPillWindow)->visible);
      // The last millisecond lets the call return. The block's end then joins the thread, which
      // makes `shown` ready to read.
      clock.advance(1ms);
    }
    EXPECT_TRUE(shown);
    EXPECT_FALSE(rig.app.window(kPillWindow)->visible);
    EXPECT_FALSE(rig.state->indicator_shown.load());
    const auto log = *base::read_file(rig.paths().log_dir / "computer-use.log");
    EXPECT_NE(log.find("indicator: test (tour=false)"), std::string::npos) << log;
  }
  base::set_clock_for_testing(nullptr);
}

// A session on the fixture app (pid 41), which is in front, whose last agent input is now.
void start_fixture_session(Rig& rig) {
  {
    // The lock is held just for this block, so it is free again when the caller delivers input
    // events.
    auto lock = rig.state->lock();
    (*lock)->session = Session{"c1", "p", "CU Fixture", "org.example.Fixture", "Klickt", {}, 1, 41, 1};
  }
  rig.desktop->front = 41;
  // Read from the installed clock, so a test must set its fake clock before calling this for its
  // advances to count from here.
  rig.state->last_agent_input_ms.store(now_ms());
}

TEST(Watcher, OnlyTheUsersInputOnTheTargetLaterThanOneAndAHalfSecondsPauses) {
  base::FakeClock clock;
  base::set_clock_for_testing(&clock);
  Rig rig;
  start_fixture_session(rig);
  // The second field tells whether the agent itself produced the event; false means the user did.
  const InputEvent user_click{platform::input_watcher::InputKind::kLeftMouseDown, false};
  clock.advance(1500ms);
  // Exactly 1500 ms after the agent's last action is still too early, as the limit must be
  // exceeded.
  on_input_event(rig.app, *rig.state, user_click);
  EXPECT_FALSE(rig.state->paused.load());
  clock.advance(1ms);
  on_input_event(rig.app, *rig.state, {platform::input_watcher::InputKind::kKeyDown, true});  // the agent's own
  rig.desktop->front = 50;                                                                    // another app in front
  // Late enough and from the user, but pid 50 is in front and the session belongs to pid 41.
  on_input_event(rig.app, *rig.state, {platform::input_watcher::InputKind::kKeyDown, false});
  EXPECT_FALSE(rig.state->paused.load());
  rig.desktop->front = 41;
  on_input_event(rig.app, *rig.state, user_click);
  EXPECT_TRUE(rig.state->paused.load());
  const auto log = *base::read_file(rig.paths().log_dir / "computer-use.log");
  EXPECT_NE(log.find("paused: user input LeftMouseDown on the target app, 1501 ms after our last action"),
            std::string::npos)
      << log;
  EXPECT_NE(rig.backend.emitted().back().payload.find(R"("paused":true)"), std::string::npos);
  // While paused, any key press of the user moves the end of the pause.
  clock.advance(5000ms);
  on_input_event(rig.app, *rig.state, {platform::input_watcher::InputKind::kKeyDown, false});
  // The clock has moved 5000 ms since the pause, so the times can match only if this key press was
  // recorded.
  EXPECT_EQ(rig.state->last_user_input_ms.load(), now_ms());
  base::set_clock_for_testing(nullptr);
}

TEST(Watcher, TheUsersInputPausesEvenWhileTheStateIsBusy) {
  base::FakeClock clock;
  base::set_clock_for_testing(&clock);
  Rig rig;
  start_fixture_session(rig);
  clock.advance(2000ms);
  {
    // Another thread holds the lock as the click arrives on the watcher's thread.
    auto held = rig.state->lock();
    std::jthread watcher([&] {
      on_input_event(rig.app, *rig.state, {platform::input_watcher::InputKind::kLeftMouseDown, false});
    });
    // The state lock is still held here, so this join would hang forever if the handler waited for
    // it. The handler has to hand the pause on and return.
    watcher.join();
    // The pause needs the lock, so it cannot have taken effect yet.
    EXPECT_FALSE(rig.state->paused.load());
  }
  // The pause is told last: once the page has it, the pool's job is done with the rig.
  EXPECT_TRUE(test_support::wait_until([&] {
    const auto events = rig.backend.emitted();
    return !events.empty() && events.back().payload.find(R"("paused":true)") != std::string::npos;
  }));
  EXPECT_TRUE(rig.state->paused.load());
  const auto log = *base::read_file(rig.paths().log_dir / "computer-use.log");
  // The fake clock stands still while the pause is pending, so the logged gap stays at 2000 ms.
  EXPECT_NE(log.find("paused: user input LeftMouseDown on the target app, 2000 ms after our last action"),
            std::string::npos)
      << log;
  base::set_clock_for_testing(nullptr);
}

// The threads of this process.
std::size_t thread_count() {
  std::size_t n = 0;
  // On Linux this directory has one entry per thread of the process.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(IdleSweep, RunsEveryFiveSecondsOnTheRuntimesTimersWithoutAThreadOfItsOwn) {
  base::FakeClock clock;
  base::set_clock_for_testing(&clock);
  {
    Rig rig;
    (void)framework::timers();  // the runtime's own threads are up
    {
      auto lock = rig.state->lock();
      (*lock)->session = Session{"c1", "p", "A", "a", "Scrollt", clock.steady_now(), 1, 2, 1};
    }
    // Counted after the shared timers are running, so their threads are not mistaken for ones the
    // sweep started.
    const std::size_t before = thread_count();
    ensure_background_threads(rig.app, *rig.state);
    EXPECT_EQ(thread_count(), before);
    // Each advance returns once the passes it made due have returned.
    for (int i = 0; i < 18; ++i) clock.advance(5s);
    // 18 passes of 5 s make exactly 90 s, which still counts as within the limit. The next pass,
    // at 95 s, is the first to end the session.
    EXPECT_TRUE((*rig.state->lock())->session) << "idle for 90 s, not more";
    clock.advance(5s);
    EXPECT_FALSE((*rig.state->lock())->session);
    EXPECT_EQ(rig.backend.emitted().back().payload, R"({"session":null})");
  }
  base::set_clock_for_testing(nullptr);
}

TEST(IdleSweep, EndsASessionIdleForMoreThanNinetySeconds) {
  base::FakeClock clock;
  base::set_clock_for_testing(&clock);
  Rig rig;
  {
    auto lock = rig.state->lock();
    (*lock)->session = Session{"c1", "p", "A", "a", "Scrollt", clock.steady_now(), 1, 2, 1};
  }
  clock.advance(90s);
  // Calls the pass directly, without the timer, so the limit can be checked to the millisecond and
  // not in steps of 5 s.
  idle_sweep_pass(rig.app, *rig.state);
  EXPECT_TRUE((*rig.state->lock())->session);
  clock.advance(1ms);
  idle_sweep_pass(rig.app, *rig.state);
  EXPECT_FALSE((*rig.state->lock())->session);
  ASSERT_FALSE(rig.backend.emitted().empty());
  EXPECT_EQ(rig.backend.emitted().back().payload, R"({"session":null})");
  // An idle session ends quietly: it is not counted as a stop.
  EXPECT_EQ(rig.state->stop_generation.load(), 0u);
  base::set_clock_for_testing(nullptr);
}

}  // namespace
