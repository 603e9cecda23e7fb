// The wake descriptor and the cancel flag: what a poll sees of them, and a wait that another
// thread ends.
#include "base/wake_fd.h"

#include <poll.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace {

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(WakeFd, SetMakesItReadableUntilCleared) {
  base::WakeFd wake;
  ASSERT_GE(wake.fd(), 0);
  EXPECT_FALSE(readable(wake.fd()));
  wake.set();
  wake.set();
  EXPECT_TRUE(readable(wake.fd()));
  EXPECT_TRUE(wake.is_set());
  wake.clear();  // one clear takes every set before it
  EXPECT_FALSE(readable(wake.fd()));
  EXPECT_FALSE(wake.is_set());
  wake.clear();  // clearing a clear one does not block
  EXPECT_FALSE(readable(wake.fd()));
}

TEST(CancelFlag, StaysReadableOnceSetForEveryPoller) {
  base::CancelFlag made_set(true);
  EXPECT_TRUE(made_set.load());
  EXPECT_TRUE(readable(made_set.fd()));
  base::CancelFlag flag;
  EXPECT_FALSE(flag.load());
  EXPECT_FALSE(readable(flag.fd()));
  flag.store(true);
  EXPECT_TRUE(readable(flag.fd()));
  EXPECT_TRUE(readable(flag.fd()));  // polling does not take it
  flag.store(false);
  EXPECT_FALSE(flag.load());
  EXPECT_FALSE(readable(flag.fd()));
}

TEST(CancelFlag, WaitEndsWhenAnotherThreadSetsIt) {
  base::CancelFlag flag;
  EXPECT_FALSE(flag.wait_for(std::chrono::milliseconds(0)));
  EXPECT_FALSE(flag.wait_for(std::chrono::milliseconds(20)));
  // The poll on the descriptor ends at the store, not at the limit.
  const auto limit = std::chrono::seconds(30);
  const auto started = std::chrono::steady_clock::now();
  std::thread setter([&] { flag.store(true); });
  EXPECT_TRUE(flag.wait_for(limit));
  EXPECT_LT(std::chrono::steady_clock::now() - started, limit);
  setter.join();
  EXPECT_TRUE(flag.wait_for(limit));
}

TEST(RunningCount, TheWaitEndsWithTheLastWorker) {
  base::RunningCount workers;
  EXPECT_TRUE(workers.wait_none(std::chrono::steady_clock::now()));
  workers.started();
  workers.started();
  EXPECT_EQ(workers.running(), 2);
  EXPECT_FALSE(workers.wait_none(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  const auto limit = std::chrono::seconds(30);
  const auto started = std::chrono::steady_clock::now();
  std::thread first([&] { workers.ended(); });
  std::thread second([&] { workers.ended(); });
  EXPECT_TRUE(workers.wait_none(started + limit));
  EXPECT_LT(std::chrono::steady_clock::now() - started, limit);
  first.join();
  second.join();
  EXPECT_EQ(workers.running(), 0);
}

}  // namespace
