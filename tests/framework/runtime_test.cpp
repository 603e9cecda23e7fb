#include "framework/runtime.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "framework/run_blocking.h"
#include "support/answer_recorder.h"
#include "support/wait_until.h"

namespace framework {
namespace {

using namespace std::chrono_literals;

// Coroutines take what they use as parameters: a capturing lambda would die before the
// coroutine body runs.
Task results_and_errors(std::promise<std::pair<base::Result<int>, base::Result<int>>>* done) {
  auto ok = co_await framework::run_blocking<int>([]() -> base::Result<int> { return 42; });
  auto err = co_await framework::run_blocking<int>([]() -> base::Result<int> { return base::fail("nein"); });
  done->set_value({ok, err});
}

TEST(RunBlockingTest, PassesResultsAndErrorsThrough) {
  std::promise<std::pair<base::Result<int>, base::Result<int>>> done;
  runtime().spawn(results_and_errors(&done));
  auto [ok, err] = done.get_future().get();
  EXPECT_EQ(ok.value(), 42);
  EXPECT_EQ(err.error(), "nein");
}

Task throwing_body(std::promise<base::Result<int>>* done) {
  done->set_value(
      co_await framework::run_blocking<int>([]() -> base::Result<int> { throw std::runtime_error("boom"); }));
}

TEST(RunBlockingTest, ThrowingBodyBecomesTheFailureText) {
  std::promise<base::Result<int>> done;
  runtime().spawn(throwing_body(&done));
  auto r = done.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Der Vorgang konnte nicht ausgeführt werden: task panicked: boom");
}

constexpr int kBodies = 64;

// Where the blocked bodies meet: each arrives and waits for the release, so all of them are
// inside the pool at once or the wait for them runs out.
struct Meeting {
  std::mutex mutex;  // guards arrived and released
  std::condition_variable changed;
  int arrived = 0;
  bool released = false;

  bool wait_for_all(std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return arrived == kBodies; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

Task blocked_body(Meeting* meeting, std::atomic<int>* finished, std::promise<void>* all) {
  co_await framework::run_blocking<int>([meeting]() -> base::Result<int> {
    std::unique_lock lock(meeting->mutex);
    ++meeting->arrived;
    meeting->changed.notify_all();
    meeting->changed.wait_for(lock, 60s, [&] { return meeting->released; });
    return 0;
  });
  if (finished->fetch_add(1) + 1 == kBodies) all->set_value();
}

Task quick_task(std::atomic<int>* finished, std::promise<int>* seen) {
  seen->set_value(finished->load());
  co_return;
}

TEST(RunBlockingTest, ManyBlockedBodiesDoNotStarveTheRuntime) {
  // With a fixed small pool the 64 bodies would never all be blocked at the same time.
  Meeting meeting;
  std::atomic<int> finished{0};
  std::promise<void> all;
  for (int i = 0; i < kBodies; ++i) runtime().spawn(blocked_body(&meeting, &finished, &all));
  const bool together = meeting.wait_for_all(60s);
  // A task that needs no blocking thread still runs while all of them wait.
  std::promise<int> seen;
  runtime().spawn(quick_task(&finished, &seen));
  const int finished_when_seen = seen.get_future().get();
  meeting.release();
  all.get_future().wait();
  ASSERT_TRUE(together) << "the bodies did not run side by side";
  EXPECT_EQ(finished_when_seen, 0);
}

TEST(BlockingPoolTest, JobsAfterShutdownAreRefusedAndQueuedOnesDropped) {
  BlockingPool pool(1, 1s);
  std::promise<void> started, release;
  auto release_future = release.get_future().share();
  ASSERT_TRUE(pool.submit([&, release_future] {
    started.set_value();
    release_future.wait();
  }));
  started.get_future().wait();
  // The single thread is busy: this one waits in the queue.
  struct Flag {
    std::atomic<bool>* destroyed;
    ~Flag() { destroyed->store(true); }
  };
  std::atomic<bool> ran{false}, destroyed{false};
  auto flag = std::make_shared<Flag>(Flag{&destroyed});
  ASSERT_TRUE(pool.submit([&ran, flag] { ran = true; }));
  flag.reset();
  std::thread stopper([&] { pool.shutdown(); });
  // Once shutdown has begun the pool refuses new jobs; only then may the busy job end.
  while (pool.submit([] {})) std::this_thread::yield();
  release.set_value();
  stopper.join();
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(destroyed.load());
  EXPECT_FALSE(pool.submit([] {}));
}

std::size_t os_thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// True once the process has no more threads than `limit`, polled for a generous minute.
bool threads_drop_to(std::size_t limit) {
  return test_support::wait_until([&] { return os_thread_count() <= limit; }, 60s);
}

// Counts the threads that have fully ended: a thread's locals are destroyed as it exits,
// after its last job and after the pool's own bookkeeping.
struct ExitMark {
  std::atomic<int>* exited = nullptr;
  ~ExitMark() {
    if (!exited) return;
    std::this_thread::sleep_for(50ms);  // a thread not joined is still here when shutdown returns
    exited->fetch_add(1);
  }
};
thread_local ExitMark exit_mark;

TEST(RuntimeTest, ShutdownJoinsEveryThreadItStarted) {
  const std::size_t before = os_thread_count();
  constexpr int kJobs = 4;
  std::atomic<int> exited{0};
  {
    Runtime rt(2);
    std::mutex mutex;  // guards arrived and released
    std::condition_variable changed;
    int arrived = 0;
    bool released = false;
    for (int i = 0; i < kJobs; ++i) {
      ASSERT_TRUE(rt.blocking().submit([&] {
        exit_mark.exited = &exited;
        std::unique_lock lock(mutex);
        ++arrived;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
      }));
    }
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return arrived == kJobs; }));
      released = true;
      changed.notify_all();
    }
    EXPECT_GE(os_thread_count(), before + 2 + kJobs);
    rt.shutdown();
    EXPECT_EQ(rt.blocking().thread_count(), 0u);
    EXPECT_EQ(exited.load(), kJobs) << "shutdown returned before the blocking threads ended";
  }
  EXPECT_TRUE(threads_drop_to(before));
}

TEST(BlockingPoolTest, AJobStuckPastShutdownOutlivesThePool) {
  const std::size_t before = os_thread_count();
  auto release = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::promise<void>>();
  {
    BlockingPool pool(1, 1s);
    std::promise<void> started;
    ASSERT_TRUE(pool.submit([&started, released = release->get_future(), finished] {
      started.set_value();
      released.wait();
      finished->set_value();
    }));
    started.get_future().wait();
    // Exit does not wait for the stuck job for ever: shutdown gives up and the pool is destroyed.
    pool.shutdown();
    EXPECT_EQ(pool.thread_count(), 1u);
  }
  // The job and its thread end later and find the pool's state still alive.
  release->set_value();
  finished->get_future().wait();
  EXPECT_TRUE(threads_drop_to(before));
}

// Jobs that each wait until `count` of them are inside the pool at once.
struct Gathering {
  explicit Gathering(int n) : count(n) {}
  const int count;
  std::mutex mutex;  // guards arrived
  std::condition_variable changed;
  int arrived = 0;

  void arrive_and_wait() {
    std::unique_lock lock(mutex);
    ++arrived;
    changed.notify_all();
    changed.wait_for(lock, 60s, [&] { return arrived >= count; });
  }
  bool all_arrived(std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return arrived >= count; });
  }
};

TEST(BlockingPoolTest, TheMostRecentlyIdleThreadTakesTheNextJob) {
  BlockingPool pool(8, 60s);
  Gathering three(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.submit([&three] { three.arrive_and_wait(); }));
  ASSERT_TRUE(three.all_arrived(60s));
  ASSERT_TRUE(test_support::wait_until([&] { return pool.idle_count() == 3; }, 60s));
  // One job at a time: each one finds the thread the last one left, never a colder one.
  std::set<std::thread::id> ran_on;
  for (int i = 0; i < 20; ++i) {
    std::promise<std::thread::id> where;
    ASSERT_TRUE(pool.submit([&where] { where.set_value(std::this_thread::get_id()); }));
    ran_on.insert(where.get_future().get());
    ASSERT_TRUE(test_support::wait_until([&] { return pool.idle_count() == 3; }, 60s));
  }
  EXPECT_EQ(ran_on.size(), 1u);
  EXPECT_EQ(pool.thread_count(), 3u);
}

// An io_context served by one thread, for a paced pool's timer.
struct TimerContext {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread runner{[this] { io.run(); }};
  ~TimerContext() {
    work.reset();
    io.stop();
    runner.join();
  }
};

TEST(BlockingPoolTest, ABurstOfShortJobsWaitsForTheBusyThreads) {
  TimerContext context;
  BlockingPool pool(64, 60s);
  // A grace longer than the test: no thread may start past the two.
  pool.pace(context.io.get_executor(), 2, 600s);
  constexpr int kJobs = 500;
  std::atomic<int> done{0};
  std::promise<void> all;
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      if (done.fetch_add(1) + 1 == kJobs) all.set_value();
    }));
  }
  all.get_future().wait();
  EXPECT_LE(pool.thread_count(), 2u);
  pool.shutdown();
}

TEST(BlockingPoolTest, JobsHeldUpPastTheGraceGetThreadsOfTheirOwn) {
  TimerContext context;
  BlockingPool pool(64, 60s);
  pool.pace(context.io.get_executor(), 2, 1ms);
  // Each job waits for all the others: with only the two threads none would ever end.
  Gathering eight(8);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(pool.submit([&eight] { eight.arrive_and_wait(); }));
  EXPECT_TRUE(eight.all_arrived(60s));
  EXPECT_GE(pool.thread_count(), 8u);
  pool.shutdown();
}

// A dispatching thread that keeps DispatchJobs runs what was handed on itself, in order and only
// once it asks; without one (or once it has gone) the job goes to the blocking pool.
TEST(DispatchJobsTest, HandedJobsRunOnTheDispatchingThreadOnlyOnceItAsks) {
  const auto here = std::this_thread::get_id();
  std::vector<std::pair<int, std::thread::id>> ran;
  {
    DispatchJobs jobs;
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(submit_after_dispatch([&ran, i] {
        ran.emplace_back(i, std::this_thread::get_id());
        // One handed on from a job runs in the same round.
        if (i == 1) (void)submit_after_dispatch([&ran] { ran.emplace_back(2, std::this_thread::get_id()); });
      }));
    }
    EXPECT_TRUE(ran.empty());
    jobs.run();
    ASSERT_EQ(ran.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ran[std::size_t(i)], std::pair(i, here));
    // What is left when it goes runs then.
    ASSERT_TRUE(submit_after_dispatch([&ran] { ran.emplace_back(3, std::this_thread::get_id()); }));
  }
  ASSERT_EQ(ran.size(), 4u);
  EXPECT_EQ(ran[3], std::pair(3, here));

  std::promise<std::thread::id> pooled;
  ASSERT_TRUE(submit_after_dispatch([&pooled] { pooled.set_value(std::this_thread::get_id()); }));
  EXPECT_NE(pooled.get_future().get(), here);
}

// A job that throws is the panic barrier's; the jobs after it still run.
TEST(DispatchJobsTest, AThrowingJobLeavesTheOthersRunning) {
  bool later = false;
  {
    DispatchJobs jobs;
    ASSERT_TRUE(submit_after_dispatch([] { throw std::runtime_error("kaputt"); }));
    ASSERT_TRUE(submit_after_dispatch([&later] { later = true; }));
  }
  EXPECT_TRUE(later);
}

TEST(IpcResolverTest, AnswersOnceAndADroppedResolverAnswersCancelled) {
  auto sink = std::make_shared<test_support::AnswerRecorder>();
  {
    IpcResolver r(sink);
    IpcResolver copy = r;
    copy.resolve_null();
    r.reject("late");
  }
  { IpcResolver dropped(sink); }
  const auto answers = sink->answers();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].text(), "ok null");
  EXPECT_EQ(answers[1].text(), "err \"Der Vorgang konnte nicht ausgeführt werden: task was cancelled\"");
}

}  // namespace
}  // namespace framework
