/*
 * Checks sleeping against a clock moved by hand and against the real one, both through
 * sleep_until. Where the fake clock's sleeper has to block, the test starts it with std::async,
 * waits until the clock counts it, and only then advances time or raises the cancel flag;
 * otherwise the change could come before the sleep began. The result tells the endings apart: true
 * for a deadline reached, false for a cancel.
 */
#include "base/clock.h"
#include "base/wake_fd.h"
#include "support/wait_until.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using base::FakeClock;

// Waits (in real time) until `n` threads sleep on the fake clock.
void await_sleepers(FakeClock& clock, std::size_t n) {
  // A failed ASSERT leaves only this helper; the calling test goes on, already marked as failed.
  ASSERT_TRUE(test_support::wait_until([&] { return clock.sleepers() >= n; })) << "sleeper never arrived";
}

TEST(FakeClockTest, SleeperWakesOnlyWhenTimeReachesTheDeadline) {
  FakeClock clock;
  const auto deadline = clock.steady_now() + 60s;
  auto woke = std::async(std::launch::async, [&] { return clock.sleep_until(deadline); });
  await_sleepers(clock, 1);

  // After 59 of 60 seconds the sleeper must still wait. The next second lands exactly on the
  // deadline, which already counts as reached.
  clock.advance(59s);
  EXPECT_EQ(woke.wait_for(50ms), std::future_status::timeout);
  clock.advance(1s);
  ASSERT_EQ(woke.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(woke.get());
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(FakeClockTest, PastDeadlineReturnsAtOnce) {
  FakeClock clock;
  // Nobody advances this clock, so a deadline equal to now has to count as past, or the call would
  // never return.
  EXPECT_TRUE(clock.sleep_until(clock.steady_now()));
  EXPECT_TRUE(clock.sleep_until(clock.steady_now() - 1h));
}

TEST(FakeClockTest, CancelWakesTheSleeperWithoutAdvance) {
  FakeClock clock;
  std::atomic<bool> cancel{false};
  auto woke = std::async(std::launch::async, [&] { return clock.sleep_until(clock.steady_now() + 24h, &cancel); });
  await_sleepers(clock, 1);
  // Measured on the real clock, because the fake one stands still throughout this test.
  const auto set_at = std::chrono::steady_clock::now();
  cancel = true;
  ASSERT_EQ(woke.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(woke.get());
  EXPECT_LT(std::chrono::steady_clock::now() - set_at, 500ms);
}

TEST(FakeClockTest, AdvanceMovesBothTimesAndSetSystemOnlyTheWallClock) {
  FakeClock clock;
  const auto steady0 = clock.steady_now();
  const auto system0 = clock.system_now();
  clock.advance(90min);
  EXPECT_EQ(clock.steady_now() - steady0, 90min);
  EXPECT_EQ(clock.system_now() - system0, 90min);

  // Setting the wall clock must leave steady time at its 90 minutes, so that deadlines held in
  // steady time do not shift with it.
  const auto wall = std::chrono::system_clock::time_point{} + 1000h;
  clock.set_system(wall);
  EXPECT_EQ(clock.system_now(), wall);
  EXPECT_EQ(clock.steady_now() - steady0, 90min);
}

TEST(ClockTest, ProcessClockIsRealUntilReplaced) {
  auto before = std::chrono::system_clock::now();
  auto seen = base::clock().system_now();
  EXPECT_LE(before, seen);
  EXPECT_LT(seen - before, 10s);

  FakeClock fake;
  base::set_clock_for_testing(&fake);
  EXPECT_EQ(&base::clock(), &fake);
  // Null takes the fake out again. This has to happen before the fake is destroyed at the end of
  // the test, or the process clock would refer to a dead object.
  base::set_clock_for_testing(nullptr);
  EXPECT_NE(&base::clock(), &fake);
}

TEST(ClockTest, RealClockSleepsAndNoticesCancel) {
  auto& real = base::clock();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(real.sleep_until(start + 30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

  std::atomic<bool> cancel{false};
  auto woke = std::async(std::launch::async, [&] { return real.sleep_until(real.steady_now() + 1h, &cancel); });
  std::this_thread::sleep_for(20ms);  // the sleeper is asleep by now; the real clock counts none
  const auto set_at = std::chrono::steady_clock::now();
  cancel = true;
  ASSERT_EQ(woke.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(woke.get());
  EXPECT_LT(std::chrono::steady_clock::now() - set_at, 500ms);
}

// The voluntary context switches of the calling thread so far.
long own_switches() {
  // The thread-self entry holds the counts of the calling thread alone, so other threads of the
  // process do not disturb them. If the key is not found, the result stays -1.
  std::ifstream status("/proc/thread-self/status");
  std::string key;
  long value = -1;
  while (status >> key) {
    if (key == "voluntary_ctxt_switches:") status >> value;
  }
  return value;
}

// A sleep with a CancelFlag waits on the flag's descriptor: it does not wake until its deadline
// (a count, whatever the machine's load: a sleeper that looks every 10 ms wakes some 30 times),
// and the flag ends it at once.
TEST(ClockTest, RealClockWaitsOnTheCancelFlagWithoutWaking) {
  auto& real = base::clock();
  base::CancelFlag cancel;
  const long before = own_switches();
  EXPECT_TRUE(real.sleep_until(real.steady_now() + std::chrono::milliseconds(300), cancel));
  // The sleep ran on this same thread, so the difference counts its waits: one for the sleep
  // itself, and a little room besides.
  EXPECT_LE(own_switches() - before, 3);

  auto woke = std::async(std::launch::async, [&] { return real.sleep_until(real.steady_now() + 1h, cancel); });
  // Nothing makes sure that the sleeper is already waiting. The flag may be set before or during
  // the sleep, and both orders must end in false.
  cancel.store(true);
  ASSERT_EQ(woke.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(woke.get());
  EXPECT_FALSE(real.sleep_until(real.steady_now() + 1h, cancel));  // already set: no wait
}

TEST(FakeClockTest, ACancelFlagWakesTheSleeperWithoutAdvance) {
  FakeClock clock;
  base::CancelFlag cancel;
  auto woke = std::async(std::launch::async, [&] { return clock.sleep_until(clock.steady_now() + 24h, cancel); });
  await_sleepers(clock, 1);
  cancel.store(true);
  ASSERT_EQ(woke.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(woke.get());
}

}  // namespace
