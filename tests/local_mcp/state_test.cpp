// The shared state's change signal.
#include "local_mcp/state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "base/clock.h"
#include "base/signal_stack.h"

namespace local_mcp {
namespace {

// An advance calls the listeners it collected before; a signal that went away in between must
// not be touched. Every pending request of a connection owns such a signal.
TEST(ChangesTest, ASignalMayGoWhileTheClockAdvances) {
  base::FakeClock clock;
  std::atomic<bool> done{false};
  std::thread advancer = base::start_thread([&] {
    while (!done.load()) clock.advance(std::chrono::milliseconds(1));
  });
  for (int i = 0; i < 20000; ++i) {
    auto changes = std::make_unique<Changes>();
    changes->notify();
  }
  done.store(true);
  advancer.join();
}

}  // namespace
}  // namespace local_mcp
