#pragma once
// Waits in real time for a state another thread or process reaches. The one place a test poll sleeps: a
// short pause between looks, and a deadline so that a fault fails the test with its message instead of
// hanging it until the runner's timeout. Prefer waiting on whatever announces the state where there is one.

#include <chrono>
#include <thread>

namespace test_support {

// Whether `done()` held within `timeout`; it is looked at once more at the deadline.
template <class Pred>
[[nodiscard]] bool wait_until(Pred&& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace test_support
