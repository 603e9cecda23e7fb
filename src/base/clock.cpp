/*
 * Supplies the process-wide clock in two forms, one backed by std::chrono and one whose time
 * stands still until a test moves it. clock() returns the override when one is set and the real
 * instance otherwise, so a swap takes effect at a caller's next call. The real clock sleeps
 * through the cancel flag's own wait or polls a plain flag; the fake one waits on a condition
 * variable that advance() notifies. After moving time, advance() also runs a list of listeners
 * shared by the fake clocks.
 */
#include "base/clock.h"

#include <algorithm>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "base/wake_fd.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// How often a sleeper looks at a plain cancel flag; well inside the 50 ms promise.
constexpr auto kCancelPoll = 10ms;

class RealClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point system_now() override { return std::chrono::system_clock::now(); }
  bool sleep_until(std::chrono::steady_clock::time_point deadline, const std::atomic<bool>* cancel) override {
    for (;;) {
      // The flag is checked before the deadline, so a cancel already set wins even when the
      // deadline has passed.
      if (cancel && cancel->load()) return false;
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return true;
      if (!cancel) {
        std::this_thread::sleep_until(deadline);
        return true;
      }
      // Sleeps for the shorter of the time left and one poll: with 25 ms to go, the naps are about
      // 10, 10 and 5 ms.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, kCancelPoll));
    }
  }
  bool sleep_until(std::chrono::steady_clock::time_point deadline, const CancelFlag& cancel) override {
    for (;;) {
      if (cancel.load()) return false;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return true;
      // Rounding up keeps the loop from spinning: 0.4 ms left would truncate to a wait of 0 ms,
      // again and again until the deadline. Rounded to 1 ms, it waits once and the check above
      // ends the loop.
      if (cancel.wait_for(std::chrono::ceil<std::chrono::milliseconds>(deadline - now))) return false;
    }
  }
};

// Never destroyed: the runtime's threads live until exit and read the clock while the statics are
// torn down.
RealClock& real_clock() {
  static RealClock* instance = new RealClock();
  return *instance;
}

// Process-wide test seam: tests set the fake clock and restore the real one.
std::atomic<Clock*> g_override{nullptr};

// Ids count up and are not reused, so a stale id cannot remove a newer listener. The shared_ptr
// lets advance() keep a function alive after it has left the list.
struct AdvanceListeners {
  std::uint64_t next_id = 1;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<std::function<void()>>>> list;
};

Guarded<AdvanceListeners>& advance_listeners() {
  static Guarded<AdvanceListeners> instance;
  return instance;
}

}  // namespace

Clock::~Clock() = default;

// The fallback for clocks that do not override this form, FakeClock among them: it passes the
// flag's plain atomic to the other overload, which the derived clock implements.
bool Clock::sleep_until(std::chrono::steady_clock::time_point deadline, const CancelFlag& cancel) {
  return sleep_until(deadline, &cancel.flag());
}

Clock& clock() {
  // The acquire pairs with the release store in set_clock_for_testing(), so a thread that sees the
  // new pointer also sees the constructed clock behind it.
  Clock* c = g_override.load(std::memory_order_acquire);
  return c ? *c : real_clock();
}

void set_clock_for_testing(Clock* replacement) { g_override.store(replacement, std::memory_order_release); }

// A fixed, recognisable start (2023-11-14T22:13:20Z) keeps test output reproducible.
FakeClock::FakeClock()
    : steady_(std::chrono::steady_clock::time_point{} + std::chrono::hours{24}),
      system_(std::chrono::system_clock::time_point{std::chrono::seconds{1'700'000'000}}) {}

FakeClock::~FakeClock() = default;

std::chrono::steady_clock::time_point FakeClock::steady_now() {
  std::lock_guard lock(mutex_);
  return steady_;
}

std::chrono::system_clock::time_point FakeClock::system_now() {
  std::lock_guard lock(mutex_);
  return system_;
}

bool FakeClock::sleep_until(std::chrono::steady_clock::time_point deadline, const std::atomic<bool>* cancel) {
  std::unique_lock lock(mutex_);
  // The counters rise under the lock that the wait below releases. A test that reads sleepers() as
  // 1 and then calls advance() therefore cannot slip in between the deadline check and the wait
  // and lose the wake-up.
  ++sleepers_;
  ++sleeps_started_;
  bool reached = false;
  for (;;) {
    if (cancel && cancel->load()) break;
    if (steady_ >= deadline) {
      reached = true;
      break;
    }
    // Setting the flag does not notify changed_, so a cancellable sleeper wakes every 10 ms to
    // look at it; without a flag, advance() is what ends the wait.
    if (cancel)
      changed_.wait_for(lock, kCancelPoll);
    else
      changed_.wait(lock);
  }
  --sleepers_;
  return reached;
}

void FakeClock::advance(std::chrono::nanoseconds step) {
  {
    std::lock_guard lock(mutex_);
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(step);
    system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(step);
  }
  changed_.notify_all();
  // Called outside every lock: a listener runs timer callbacks that read this clock.
  auto listeners = advance_listeners().with_lock([](AdvanceListeners& l) {
    std::vector<std::shared_ptr<std::function<void()>>> out;
    out.reserve(l.list.size());
    // Copying the pointers lets a listener add or remove listeners during the calls below without
    // disturbing the loop.
    for (auto& [id, fn] : l.list) out.push_back(fn);
    return out;
  });
  for (auto& fn : listeners) (*fn)();
}

std::uint64_t FakeClock::add_advance_listener(std::function<void()> listener) {
  return advance_listeners().with_lock([&](AdvanceListeners& l) {
    const auto id = l.next_id++;
    l.list.emplace_back(id, std::make_shared<std::function<void()>>(std::move(listener)));
    return id;
  });
}

void FakeClock::remove_advance_listener(std::uint64_t id) {
  // The functions are moved out of the list because destroying one runs the destructors of
  // whatever it captured, and those could call back into this list while its lock is held.
  auto removed = advance_listeners().with_lock([&](AdvanceListeners& l) {
    std::vector<std::shared_ptr<std::function<void()>>> out;
    std::erase_if(l.list, [&](auto& entry) {
      if (entry.first != id) return false;
      out.push_back(std::move(entry.second));
      return true;
    });
    return out;
  });
  // `removed` dies here, outside the lock.
}

// Sleepers are not notified, because their deadlines are measured on steady_, which stays where it
// is.
void FakeClock::set_system(std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mutex_);
  system_ = now;
}

std::uint64_t FakeClock::sleeps_started() {
  std::lock_guard lock(mutex_);
  return sleeps_started_;
}

std::size_t FakeClock::sleepers() {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

}  // namespace base
