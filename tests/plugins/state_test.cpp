/*
 * Checks the marks, locks and threads that plugin installs and the background reconcile depend on.
 * Installing marks a name for as long as a guard lives, InstallTurn makes installs of one name
 * queue, and lock_state() hands out one lock at a time. PluginsState runs a replaceable callback
 * on a thread of its own, which shutdown() joins. Waiting is observed through a WakeFd: a short
 * wait that times out means the thread is held back, a long one that succeeds means it was let go.
 */
#include "plugins/state.h"

#include <poll.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/signal_stack.h"
#include "base/wake_fd.h"
#include "support/plugins/plugin_fixture.h"

namespace {
using plugins::Installing;
using plugins::InstallTurn;
using plugins::is_installing;

// Long enough that only a thread that never gets there misses it.
constexpr int kSurelyMs = 10000;
// Long enough for a thread that is not held back to have got there.
constexpr int kAWhileMs = 100;

// Whether `signal` is set within `ms` milliseconds.
bool set_within(const base::WakeFd& signal, int ms) {
  // poll() leaves the signal set, so it can be asked again. It gives 0 on timeout and -1 on an
  // error, and both count as not set.
  pollfd p{signal.fd(), POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

TEST(InstallGuard, TwoGuardsOfOneNameKeepItInstallingUntilBothEnd) {
  EXPECT_FALSE(is_installing("web-tools"));
  std::optional<Installing> first(Installing::start("web-tools"));
  std::optional<Installing> second(Installing::start("web-tools"));
  EXPECT_TRUE(is_installing("web-tools"));
  // Names compare whole and by exact case, and the "@local" store key is a different name.
  for (std::string_view other : {"web", "web-tools ", "Web-Tools", "web-tools@local", ""})
    EXPECT_FALSE(is_installing(other)) << other;

  first.reset();
  EXPECT_TRUE(is_installing("web-tools"));
  second.reset();
  EXPECT_FALSE(is_installing("web-tools"));
}

TEST(InstallGuard, AMovedGuardEndsOnce) {
  std::optional<Installing> kept(Installing::start("mover"));
  // One install moves along, so the count stays at 1 and becomes 2 with `other`. Ending `kept`
  // must take nothing off and ending `moved` one, which leaves 1; a moved-from guard that still
  // counted would bring it to 0.
  std::optional<Installing> moved(std::move(*kept));
  std::optional<Installing> other(Installing::start("mover"));
  kept.reset();  // the moved-from guard owns nothing
  moved.reset();
  EXPECT_TRUE(is_installing("mover"));
  other.reset();
  EXPECT_FALSE(is_installing("mover"));
}

TEST(InstallGuard, AFailedInstallRemovesItsName) {
  // The guard ends through stack unwinding here and through a normal return below; both must clear
  // the mark, or the name would look busy for good.
  const auto throwing = [] {
    const Installing guard = Installing::start("broken");
    ASSERT_TRUE(is_installing("broken"));
    throw std::runtime_error("copy failed");
  };
  EXPECT_THROW(throwing(), std::runtime_error);
  EXPECT_FALSE(is_installing("broken"));

  const auto failing = []() -> bool {
    const Installing guard = Installing::start("refused");
    return is_installing("refused") && false;  // an early error return
  };
  EXPECT_FALSE(failing());
  EXPECT_FALSE(is_installing("refused"));
}

TEST(StateLock, OneHolderAtATime) {
  // Kept in an optional so that reset() can release the lock in the middle of the test.
  std::optional<std::unique_lock<std::mutex>> held(plugins::lock_state());
  base::WakeFd taken;
  std::thread other = base::start_thread([&] {
    const auto lock = plugins::lock_state();
    taken.set();
  });
  EXPECT_FALSE(set_within(taken, kAWhileMs));
  held.reset();
  EXPECT_TRUE(set_within(taken, kSurelyMs));
  other.join();
}

TEST(StateLock, CanBeTakenAgainAfterAHolderThrew) {
  std::mutex* mutex = nullptr;
  std::thread holder = base::start_thread([&] {
    try {
      const auto lock = plugins::lock_state();
      mutex = lock.mutex();
      throw std::runtime_error("write failed");
    } catch (const std::runtime_error&) {}
  });
  holder.join();
  ASSERT_NE(mutex, nullptr);
  // try_lock fails at once if the exception had left the mutex locked, where lock_state() would
  // hang. The unlock must follow, since a thread may not lock a std::mutex it already holds.
  ASSERT_TRUE(mutex->try_lock());
  mutex->unlock();
  const auto again = plugins::lock_state();
  EXPECT_TRUE(again.owns_lock());
}

TEST(InstallTurn, ASecondTurnOfOneNameWaitsForTheFirstToEnd) {
  std::optional<InstallTurn> first(InstallTurn::take("web-tools"));
  std::atomic<bool> first_ended{false};
  std::atomic<bool> second_saw_first_ended{false};
  base::WakeFd second_taken;
  std::thread second = base::start_thread([&] {
    const InstallTurn turn = InstallTurn::take("web-tools");
    second_saw_first_ended = first_ended.load();
    second_taken.set();
  });
  EXPECT_FALSE(set_within(second_taken, kAWhileMs));
  // Set before the turn is released: a second thread that got in by waiting must then read true.
  first_ended = true;
  first.reset();
  EXPECT_TRUE(set_within(second_taken, kSurelyMs));
  second.join();
  EXPECT_TRUE(second_saw_first_ended);

  // Both ended: the name is free again.
  base::WakeFd third_taken;
  std::thread third = base::start_thread([&] {
    const InstallTurn turn = InstallTurn::take("web-tools");
    third_taken.set();
  });
  EXPECT_TRUE(set_within(third_taken, kSurelyMs));
  third.join();
}

TEST(InstallTurn, OtherNamesDoNotWait) {
  std::optional<InstallTurn> held(InstallTurn::take("web-tools"));
  base::WakeFd taken;
  std::thread other = base::start_thread([&] {
    const InstallTurn turn = InstallTurn::take("notes");
    taken.set();
  });
  const bool went_on = set_within(taken, kSurelyMs);
  // Released before the join, so a thread that did wait for the other name can finish and the test
  // fails instead of hanging.
  held.reset();
  other.join();
  EXPECT_TRUE(went_on);
}

class PluginsStateTest : public plugins_test::PluginTest {
 protected:
  plugins::PluginsState& state() { return *app_.state<plugins::PluginsState>(); }
};

TEST_F(PluginsStateTest, ReconcileRunsOnItsOwnThreadAndShutdownWaitsForIt) {
  // `started` makes the plain variables readable here, as the callback writes them before counting
  // down; `go` keeps the callback running until the test has seen shutdown() wait.
  std::latch started(1), go(1);
  std::atomic<bool> done{false};
  std::thread::id ran_on;
  const framework::App* handed = nullptr;
  state().set_server_control({.reconcile_file_servers = [&](framework::App& app) {
    ran_on = std::this_thread::get_id();
    handed = &app;
    started.count_down();
    go.wait();
    done = true;
  }});
  state().start_reconcile(app_);
  started.wait();
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_EQ(handed, &app_);

  std::atomic<bool> done_when_shut{false};
  base::WakeFd shut;
  std::thread closer = base::start_thread([&] {
    state().shutdown();
    done_when_shut = done.load();
    shut.set();
  });
  EXPECT_FALSE(set_within(shut, kAWhileMs));
  go.count_down();
  EXPECT_TRUE(set_within(shut, kSurelyMs));
  closer.join();
  EXPECT_TRUE(done_when_shut);
}

TEST_F(PluginsStateTest, NothingStartsAfterShutdown) {
  std::atomic<int> calls{0};
  state().set_server_control({.reconcile_file_servers = [&](framework::App&) { ++calls; }});
  state().shutdown();
  state().start_reconcile(app_);
  state().shutdown();  // joins whatever would have started
  EXPECT_EQ(calls, 0);
}

TEST_F(PluginsStateTest, TheHandIsReachedThroughTheApplication) {
  std::vector<std::string> stopped;
  std::string plugin;
  int reconciled = 0;
  state().set_server_control({
      .stop_plugin_servers =
          [&](framework::App&, std::string_view name, const std::vector<std::string>& names) {
            plugin = name;
            stopped = names;
          },
      .reconcile_file_servers = [&](framework::App&) { ++reconciled; },
  });
  plugins::stop_plugin_servers(app_, "web-tools", {"search", "fetch"});
  plugins::reconcile_file_servers(app_);
  EXPECT_EQ(plugin, "web-tools");
  EXPECT_EQ(stopped, (std::vector<std::string>{"search", "fetch"}));
  // Read without a join: the free function runs the callback before it returns, unlike
  // start_reconcile().
  EXPECT_EQ(reconciled, 1);

  // An application without the state, and a state without a hand, do nothing.
  framework::App bare(app_.paths(), nullptr);
  plugins::stop_plugin_servers(bare, "web-tools", {"search"});
  plugins::reconcile_file_servers(bare);
  // An empty control replaces the one above, so the counter must stay at 1 from both ways of
  // calling.
  state().set_server_control({});
  plugins::reconcile_file_servers(app_);
  state().start_reconcile(app_);
  state().shutdown();
  EXPECT_EQ(reconciled, 1);
}

}  // namespace
