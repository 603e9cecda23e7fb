#include "framework/timers.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/guarded.h"
#include "framework/runtime.h"
#include "support/wait_until.h"

namespace framework {
namespace {

using namespace std::chrono_literals;

// Installs a fake clock for one test; the runtime is made after it and shut down before it goes.
class FakeTimeTest : public ::testing::Test {
 protected:
  FakeTimeTest() { base::set_clock_for_testing(&clock_); }
  ~FakeTimeTest() override {
    rt_.reset();
    base::set_clock_for_testing(nullptr);
  }
  Timers& timers() { return rt_->timers(); }

  base::FakeClock clock_;
  std::unique_ptr<Runtime> rt_ = std::make_unique<Runtime>(2);
};

// What the callbacks did, in order.
class Log {
 public:
  std::function<void()> note(std::string what) {
    return [this, what] { lines_.with_lock([&](auto& l) { l.push_back(what); }); };
  }
  std::vector<std::string> lines() {
    return lines_.with_lock([](auto& l) { return l; });
  }

 private:
  base::Guarded<std::vector<std::string>> lines_;
};

TEST_F(FakeTimeTest, AdvanceFiresExactlyTheDueOnesInDeadlineOrder) {
  Log log;
  std::vector<Timer> set;
  // Set out of order; equal deadlines keep the order they were set in.
  set.push_back(timers().after(3s, "t", log.note("3s")));
  set.push_back(timers().after(2s, "t", log.note("2s-a")));
  set.push_back(timers().after(1s, "t", log.note("1s")));
  set.push_back(timers().after(2s, "t", log.note("2s-b")));
  set.push_back(timers().after(2s + 1ns, "t", log.note("2s+1ns")));

  struct Step {
    std::chrono::nanoseconds advance;
    std::vector<std::string> seen;
  };
  const std::vector<Step> steps = {
      {999ms, {}},
      {1ms, {"1s"}},
      {1s, {"1s", "2s-a", "2s-b"}},
      {1ns, {"1s", "2s-a", "2s-b", "2s+1ns"}},
      {10s, {"1s", "2s-a", "2s-b", "2s+1ns", "3s"}},
      {10s, {"1s", "2s-a", "2s-b", "2s+1ns", "3s"}},
  };
  for (const auto& step : steps) {
    clock_.advance(step.advance);
    EXPECT_EQ(log.lines(), step.seen) << "after " << step.advance.count() << " ns more";
  }
  for (auto& t : set) EXPECT_FALSE(t.pending());
}

TEST_F(FakeTimeTest, RepeatingTimerWaitsItsPeriodAfterEachCallWithoutCatchingUp) {
  std::atomic<int> calls{0};
  auto t = timers().every(5s, 1s, "tick", [&] { ++calls; });
  clock_.advance(4s);
  EXPECT_EQ(calls, 0);
  clock_.advance(1s);
  EXPECT_EQ(calls, 1);
  clock_.advance(999ms);
  EXPECT_EQ(calls, 1);
  clock_.advance(1ms);
  EXPECT_EQ(calls, 2);
  // A long jump is one call, not ten.
  clock_.advance(10s);
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(t.pending());
  t.cancel();
  EXPECT_FALSE(t.pending());
  clock_.advance(10s);
  EXPECT_EQ(calls, 3);
}

TEST_F(FakeTimeTest, CancelOrDropBeforeTheDeadlineNeverRunsAndReleasesTheCallback) {
  auto held = std::make_shared<int>(0);
  std::atomic<int> calls{0};
  auto cancelled = timers().after(1s, "a", [&, held] { ++calls; });
  {
    auto dropped = timers().after(1s, "b", [&, held] { ++calls; });
  }
  auto moved_over = timers().after(1s, "c", [&, held] { ++calls; });
  moved_over = timers().after(1h, "d", [] {});
  EXPECT_EQ(held.use_count(), 2);
  cancelled.cancel();
  EXPECT_EQ(held.use_count(), 1);
  clock_.advance(2s);
  EXPECT_EQ(calls, 0);
}

TEST_F(FakeTimeTest, ACallbackMayCancelItselfAndSetNewTimers) {
  Log log;
  Timer self;
  Timer chained;
  std::atomic<int> calls{0};
  self = timers().every(1s, 1s, "self", [&] {
    ++calls;
    self.cancel();
    // Already due: it goes out at once, and advance() waits for it too.
    chained = timers().after(0s, "chained", log.note("chained"));
  });
  clock_.advance(1s);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"chained"});
  clock_.advance(5s);
  EXPECT_EQ(calls, 1);
}

TEST_F(FakeTimeTest, ShutdownCancelsEverythingAndLaterTimersNeverFire) {
  std::atomic<int> calls{0};
  auto once = timers().after(1s, "once", [&] { ++calls; });
  auto repeating = timers().every(0s, 1s, "repeating", [&] { ++calls; });
  clock_.advance(0s);  // waits for the one due at once
  EXPECT_EQ(calls, 1);
  rt_->shutdown();
  EXPECT_FALSE(once.pending());
  EXPECT_FALSE(repeating.pending());
  auto late = timers().after(0s, "late", [&] { ++calls; });
  EXPECT_FALSE(late.pending());
  clock_.advance(1h);
  EXPECT_EQ(calls, 1);
}

TEST(TimersTest, RealClockFiresOnTheRuntime) {
  Runtime rt(2);
  std::promise<std::thread::id> fired;
  auto t = rt.timers().after(20ms, "real", [&] { fired.set_value(std::this_thread::get_id()); });
  auto f = fired.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
  EXPECT_FALSE(t.pending());
}

TEST(TimersTest, RealClockEarlierTimerSetLaterStillFiresFirst) {
  Runtime rt(1);
  Log log;
  std::promise<void> done;
  auto late = rt.timers().after(300ms, "late", [&] {
    log.note("late")();
    done.set_value();
  });
  auto early = rt.timers().after(10ms, "early", log.note("early"));
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"early", "late"}));
}

// The wait of a cancelled timer is left set: a timer due before it still fires first, and one due
// after it fires once that wait has found nothing due.
TEST(TimersTest, RealClockTimersFireAroundTheWaitOfACancelledOne) {
  Runtime rt(1);
  std::promise<void> early_fired, late_fired;
  {
    auto cancelled = rt.timers().after(std::chrono::hours(1), "cancelled", [] {});
    cancelled.cancel();
    auto early = rt.timers().after(10ms, "early", [&] { early_fired.set_value(); });
    ASSERT_EQ(early_fired.get_future().wait_for(60s), std::future_status::ready);
  }
  auto soon = rt.timers().after(20ms, "soon", [] {});
  soon.cancel();
  auto late = rt.timers().after(60ms, "late", [&] { late_fired.set_value(); });
  ASSERT_EQ(late_fired.get_future().wait_for(60s), std::future_status::ready);
}

// The callback holds still until released, so cancel() from another thread meets it running.
TEST(TimersTest, CancelWhileRunningReturnsOnlyAfterTheCallbackReturned) {
  Runtime rt(2);
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> returned{false};
  auto t = rt.timers().after(0s, "busy", [&] {
    entered.set_value();
    release.get_future().wait();
    returned = true;
  });
  entered.get_future().wait();
  auto cancelling = std::async(std::launch::async, [&] {
    t.cancel();
    return returned.load();
  });
  EXPECT_EQ(cancelling.wait_for(100ms), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(cancelling.get());
}

TEST(TimersTest, ShutdownWaitsForARunningCallback) {
  auto rt = std::make_unique<Runtime>(2);
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> returned{false};
  auto t = rt->timers().after(0s, "busy", [&] {
    entered.set_value();
    release.get_future().wait();
    returned = true;
  });
  entered.get_future().wait();
  auto stopping = std::async(std::launch::async, [&] {
    rt->shutdown();
    return returned.load();
  });
  EXPECT_EQ(stopping.wait_for(100ms), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(stopping.get());
}

// Under the fake clock a timer due at once is handed to the executor when it is set; the one
// worker is busy, so the second one has not started when the shutdown comes: it never runs, and
// what it captured is let go by the shutdown itself.
TEST(TimersTest, ShutdownDropsTheCallbacksOfTimersDueButNotStarted) {
  base::FakeClock clock;
  base::set_clock_for_testing(&clock);
  Runtime rt(1);
  std::promise<void> entered;
  std::promise<void> release;
  auto a = rt.timers().after(0s, "busy", [&] {
    entered.set_value();
    release.get_future().wait();
  });
  entered.get_future().wait();
  auto held = std::make_shared<int>(0);
  std::atomic<bool> ran{false};
  auto b = rt.timers().after(0s, "behind", [&ran, held] { ran = true; });
  auto stopping = std::async(std::launch::async, [&] { rt.shutdown(); });
  const bool dropped = test_support::wait_until([&] { return !b.pending(); });
  if (!dropped) release.set_value();  // lets the shutdown end before the case fails
  ASSERT_TRUE(dropped) << "the shutdown kept the timer behind the running one";
  release.set_value();
  stopping.get();
  EXPECT_FALSE(ran);
  EXPECT_EQ(held.use_count(), 1);
  base::set_clock_for_testing(nullptr);
}

// With a single worker, a callback that blocks on the executor would keep the other from ever
// running; on the blocking pool it waits for it.
TEST(TimersTest, BlockingCallbacksLeaveTheExecutorFree) {
  Runtime rt(1);
  std::promise<void> executor_ran;
  std::promise<bool> blocking_saw_it;
  auto blocking = rt.timers().after(
      0s, "blocking",
      [&] { blocking_saw_it.set_value(executor_ran.get_future().wait_for(10s) == std::future_status::ready); },
      TimerRuns::OnBlockingPool);
  auto quick = rt.timers().after(10ms, "quick", [&] { executor_ran.set_value(); });
  EXPECT_TRUE(blocking_saw_it.get_future().get());
}

}  // namespace
}  // namespace framework
