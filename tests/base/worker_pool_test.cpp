/*
 * Checks that the pool reuses its threads, refuses work while it is full or stopped, and finishes
 * accepted jobs before stop returns. Promises, atomics and wait_until bring the workers to a known
 * state before each check, so the results don't hang on timing.
 */
#include "base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "support/wait_until.h"

namespace {

// Each thread has its own copy that starts as false, so a job that reads true runs on the thread
// where an earlier job set it.
thread_local bool marked = false;

TEST(WorkerPool, AWorkerStaysForTheNextJob) {
  base::WorkerPool pool("pool-test", 1);
  std::promise<void> first;
  ASSERT_TRUE(pool.try_run([&] {
    marked = true;
    first.set_value();
  }));
  first.get_future().get();
  std::promise<bool> second;
  // With a limit of one, the job is taken only once the first worker waits again.
  ASSERT_TRUE(test_support::wait_until([&] { return pool.try_run([&] { second.set_value(marked); }); }));
  EXPECT_TRUE(second.get_future().get()) << "the second job ran on a new thread";
  EXPECT_EQ(pool.workers(), 1u);
}

TEST(WorkerPool, BusyAtTheLimitRefusesWithoutRunning) {
  base::WorkerPool pool("pool-test", 3);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.try_run([&, released] {
      ++started;
      released.wait();
    }));
  }
  // All three jobs must be running before the fourth is offered, so that the refusal is known to
  // come from the limit.
  ASSERT_TRUE(test_support::wait_until([&] { return started.load() == 3; }));
  std::atomic<bool> ran{false};
  EXPECT_FALSE(pool.try_run([&] { ran = true; }));
  EXPECT_EQ(pool.workers(), 3u);
  // The jobs block until this is set, and stop waits for them, so calling stop first would hang.
  release.set_value();
  pool.stop();
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(pool.workers(), 0u);
}

TEST(WorkerPool, StopRunsWhatWasHandedOutAndRefusesLater) {
  base::WorkerPool pool("pool-test", 4);
  std::atomic<int> done{0};
  // Each round adds exactly one, on a worker or on this thread, so the total is 50 however many
  // jobs are refused.
  for (int i = 0; i < 50; ++i) {
    // Whatever is refused while all four are busy is run here, as a server's loop would.
    if (!pool.try_run([&] { ++done; })) ++done;
  }
  pool.stop();
  EXPECT_EQ(done.load(), 50);
  EXPECT_EQ(pool.workers(), 0u);
  EXPECT_FALSE(pool.try_run([&] { ++done; }));
  EXPECT_EQ(done.load(), 50);
}

TEST(WorkerPool, WorkersCarryTheLabelAsTheirName) {
  base::WorkerPool pool("a-label-longer-than-fifteen", 1);
  std::promise<std::string> name;
  ASSERT_TRUE(pool.try_run([&] {
    // Linux limits a thread name to 15 characters and a closing null, so 16 bytes hold it and the
    // longer label arrives cut.
    char text[16] = {};
    ::pthread_getname_np(::pthread_self(), text, sizeof text);
    name.set_value(text);
  }));
  EXPECT_EQ(name.get_future().get(), "a-label-longer-");
}

}  // namespace
