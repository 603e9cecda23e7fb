// Work beside the caller: its answer from another thread, and the caller's own run where the
// thread's ended in a panic.
#include "base/beside.h"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace {

TEST(Beside, TheWorkRunsOnItsOwnThreadWhileTheCallerGoesOn) {
  std::atomic<bool> released{false};
  base::Beside<std::thread::id> side("test-beside", [&] {
    // Waits for the caller: done on the caller's thread at get(), it would still see the flag,
    // so the id below is what tells the two apart.
    while (!released.load()) std::this_thread::yield();
    return std::this_thread::get_id();
  });
  released = true;
  EXPECT_NE(side.get(), std::this_thread::get_id());
  EXPECT_NE(side.get(), std::this_thread::get_id());  // the answer stays
}

TEST(Beside, WorkThatFailedOnItsThreadIsDoneAgainByTheCaller) {
  std::atomic<int> runs{0};
  const auto caller = std::this_thread::get_id();
  base::Beside<int> side("test-beside", [&] {
    ++runs;
    if (std::this_thread::get_id() != caller) throw std::runtime_error("only on the side");
    return 7;
  });
  EXPECT_EQ(side.get(), 7);
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace
