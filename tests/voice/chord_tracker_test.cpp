// The chord tracker: modifier presses and releases with their times in, "pressed",
// "released", "tapped" and "cancelled" out.
#include <gtest/gtest.h>

#include "framework/app.h"
#include "support/fake_backend.h"
#include "voice/modifier_hotkey.h"

namespace {

using namespace voice;
using std::chrono::milliseconds;

// Feeds scripted modifier and key events, each with its own time, to ChordTracker::step and
// compares the collected outputs and the final phase with a table. The steps of a row share one
// tracker, so each depends on the state left by those before it. Time is an argument and no clock
// is read, which makes the 200 ms limit exact. The last test goes through bind instead and checks
// that a refused start leaves no binding behind.
constexpr unsigned C = kCommand, A = kAlt, S = kShift;

struct Step {
  // Milliseconds after the row's t0, not after the previous step.
  int at_ms;
  TrackerInput input;
};
// The set is everything held after the event, not the key that changed: mods(C | A) followed by
// mods(C) is Option going up.
TrackerInput mods(unsigned set) { return ModifiersChanged{set}; }
TrackerInput key(unsigned set) { return KeyDown{set}; }
// Carries nothing but its time; a tick at 200 ms is what turns a pending chord into a pressed one
// when no key moves.
const TrackerInput tick = Tick{};

// In the order of Phase's alternatives, because end_of casts the index straight to this enum.
// Reordering one without the other makes rows expect the wrong phase.
enum class End { Idle, Pending, Held, Releasing, Blocked };

End end_of(const Phase& p) { return static_cast<End>(p.index()); }

struct Case {
  const char* name;
  std::vector<Step> steps;
  // The outputs of all steps in order; an empty list means the whole row must stay silent.
  std::vector<std::string> outputs;  // "action state"
  End end;
};

TEST(ChordTracker, Rows) {
  // The first chord is part of the second, so adding Control to a pending "dictation" has a longer
  // chord to move to. Shift is in neither, so adding it always gives an unbound set.
  const std::vector<Binding> bindings{{"dictation", C | A}, {"other", C | A | kControl}};
  const Case cases[] = {
      {"tap: both up within 200 ms", {{0, mods(C)}, {10, mods(C | A)}, {60, mods(0)}}, {"dictation tapped"}, End::Idle},
      {"tap: Option up after 100 ms, Command 50 ms later",
       {{0, mods(C)}, {0, mods(C | A)}, {100, mods(C)}, {150, mods(0)}},
       {"dictation tapped"},
       End::Idle},
      {"Option up, Command kept past the deadline: nothing",
       {{0, mods(C | A)}, {100, mods(C)}, {250, tick}, {400, mods(0)}},
       {},
       End::Idle},
      {"either order completes it", {{0, mods(A)}, {5, mods(A | C)}}, {}, End::Pending},
      {"held 200 ms: pressed, then released",
       {{0, mods(C)}, {0, mods(C | A)}, {199, tick}, {200, tick}, {350, mods(C)}},
       {"dictation pressed", "dictation released"},
       End::Idle},
      {"held, Shift added: cancelled, then nothing until all are up, then again",
       {{0, mods(C | A)},
        {200, tick},
        {300, mods(C | A | S)},
        {310, mods(C | A)},
        {320, mods(0)},
        {330, mods(C | A)},
        {340, mods(0)}},
       {"dictation pressed", "dictation cancelled", "dictation tapped"},
       End::Idle},
      {"a letter while pending: nothing",
       {{0, mods(C | A)}, {50, key(C | A)}, {300, tick}, {310, mods(0)}},
       {},
       End::Idle},
      {"a letter while held: cancelled",
       {{0, mods(C | A)}, {250, tick}, {260, key(C | A)}},
       {"dictation pressed", "dictation cancelled"},
       End::Blocked},
      {"a letter with nothing held leaves it idle", {{0, key(0)}}, {}, End::Idle},
      {"pending, more held and bound: the longer chord",
       {{0, mods(C | A)}, {50, mods(C | A | kControl)}, {240, tick}, {260, tick}},
       {"other pressed"},
       End::Held},
      {"pending, more held and unbound: blocked",
       {{0, mods(C | A)}, {50, mods(C | A | S)}, {300, tick}},
       {},
       End::Blocked},
      {"pending, part released and another added: blocked", {{0, mods(C | A)}, {50, mods(C | S)}}, {}, End::Blocked},
      {"releasing, the chord completed again: pending anew",
       {{0, mods(C | A)}, {100, mods(C)}, {150, mods(C | A)}, {300, tick}, {349, tick}, {350, tick}},
       {"dictation pressed"},
       End::Held},
      {"releasing, a press that matches nothing: idle",
       {{0, mods(C | A)}, {100, mods(C)}, {120, mods(C | S)}},
       {},
       End::Idle},
      {"releasing, a further release is no press",
       {{0, mods(C | A | kControl)}, {50, mods(C | A)}, {60, mods(C)}},
       {},
       End::Releasing},
      {"idle, a release is no press even onto a bound set",
       {{0, mods(S)}, {10, mods(S | C)}, {20, mods(S | C | A)}, {30, mods(C | A)}, {300, tick}},
       {},
       End::Idle},
      {"blocked until the set is empty",
       {{0, mods(C | A | S)}, {10, mods(C | A)}, {20, mods(C)}, {30, mods(0)}},
       {},
       End::Idle},
      {"Command alone binds nothing", {{0, mods(C)}, {300, tick}, {310, mods(0)}}, {}, End::Idle},
  };
  for (const auto& c : cases) {
    ChordTracker tracker;
    // An hour past the clock's epoch, so no step's time equals a default-constructed time_point.
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    std::vector<std::string> got;
    for (const auto& s : c.steps)
      for (auto& o : tracker.step(s.input, t0 + milliseconds(s.at_ms), bindings))
        got.push_back(o.action + " " + std::string(o.state));
    // Outputs are pooled without their times, so a row fixes their order; the deadline itself is
    // checked in the next test. The row's name tells which one failed, as the loop goes on.
    EXPECT_EQ(got, c.outputs) << c.name;
    EXPECT_EQ(end_of(tracker.phase()), c.end) << c.name;
  }
}

TEST(ChordTracker, DeadlineOfAPendingChord) {
  ChordTracker tracker;
  const std::vector<Binding> bindings{{"dictation", C | A}};
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // An idle tracker has no deadline, so there is nothing to wake up for.
  EXPECT_FALSE(tracker.deadline());
  (void)tracker.step(mods(C | A), t0, bindings);
  // Counted from the step that completed the chord: complete at t0, due at exactly t0 + 200 ms.
  EXPECT_EQ(tracker.deadline(), t0 + milliseconds(200));
}

// Without a display (this program has none) the listener cannot start, and nothing is bound.
TEST(ChordListener, RefusedWithoutADisplay) {
  test_support::FakeBackend backend;
  framework::App app(framework::AppPaths{}, &backend);
  app.states().manage(std::make_shared<ModifierHotkeys>(), "ModifierHotkeys");
  EXPECT_EQ(bind(app, "dictation", Chord{C | A}).error(), "Shortcut could not be registered: no X display");
  // Read under the lock that guards the bindings. The failed bind must not leave "dictation" in
  // the list.
  EXPECT_TRUE(app.state<ModifierHotkeys>()->bindings->with_lock([](auto& b) { return b.empty(); }));
}

}  // namespace
