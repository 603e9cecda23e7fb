#include "framework/timers.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/clock.h"
#include "base/panic_barrier.h"
#include "framework/runtime.h"

namespace framework {

using SteadyTime = std::chrono::steady_clock::time_point;

// Every field is guarded by the service's mutex, except `fn` while the entry runs: then only
// the thread running it touches it.
struct Timer::Entry {
  std::string label;
  TimerCallback fn;
  TimerRuns runs = TimerRuns::OnExecutor;
  TimerDuration period{};  // zero: once
  SteadyTime deadline;
  std::uint64_t seq = 0;
  bool queued = false;
  bool cancelled = false;
  bool started_once = false;
  bool running = false;
  std::thread::id runner;
};

namespace {

// The service whose callback this thread is running: it must not wait for itself.
thread_local const void* t_running_for = nullptr;

bool fake_clock() { return dynamic_cast<base::FakeClock*>(&base::clock()) != nullptr; }

}  // namespace

struct Timer::Service : std::enable_shared_from_this<Timer::Service> {
  explicit Service(Runtime& rt) : runtime(rt), wake(std::make_unique<boost::asio::steady_timer>(rt.executor())) {}

  using Batch = std::vector<std::shared_ptr<Entry>>;

  // Held by each posted batch and each callback handed to the blocking pool; a job the
  // executor or the pool drops unrun still counts down.
  struct Ticket {
    std::shared_ptr<Service> service;
    explicit Ticket(std::shared_ptr<Service> s) : service(std::move(s)) {}
    Ticket(Ticket&&) noexcept = default;
    ~Ticket() {
      if (!service) return;
      std::lock_guard lock(service->mutex);
      --service->in_flight;
      service->settled.notify_all();
    }
  };

  Runtime& runtime;
  std::mutex mutex;                 // guards everything below and the entries
  std::condition_variable settled;  // an entry stopped running or in_flight fell
  std::map<std::pair<SteadyTime, std::uint64_t>, std::shared_ptr<Entry>> queue;
  // Due and handed to the executor or the pool, not started yet; shutdown drops their
  // callbacks even when they never start.
  std::set<std::shared_ptr<Entry>> handed;
  std::uint64_t next_seq = 0;
  std::size_t in_flight = 0;  // batches and pool jobs not yet done, for advance()
  std::size_t running = 0;    // callbacks inside fn, for shutdown
  bool stopped = false;
  std::unique_ptr<boost::asio::steady_timer> wake;  // the real clock's wait; gone after shutdown
  std::optional<SteadyTime> armed;                  // what `wake` waits for
  std::uint64_t listener = 0;

  void insert(const std::shared_ptr<Entry>& e) {
    e->seq = next_seq++;
    e->queued = true;
    queue.emplace(std::pair{e->deadline, e->seq}, e);
    arm();
  }

  void unqueue(Entry& e) {
    if (!e.queued) return;
    queue.erase({e.deadline, e.seq});
    e.queued = false;
    arm();
  }

  // With the fake clock what is due goes out now, the rest waits for advance(); with the real
  // clock the Asio timer waits for the earliest deadline.
  void arm() {
    if (stopped) return;
    if (fake_clock()) {
      dispatch(take_due());
      return;
    }
    // A wait already set for no later than the earliest deadline stays as it is: it wakes early,
    // finds nothing due and waits again (on_wake). Moving or cancelling it would wake a worker
    // for its aborted wait, which for a deadline set and cancelled per request is two wake-ups.
    if (queue.empty()) return;
    const auto earliest = queue.begin()->first.first;
    if (armed && *armed <= earliest) return;
    armed = earliest;
    wake->expires_at(earliest);
    wake->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->on_wake();
    });
  }

  Batch take_due() {
    Batch due;
    const auto now = base::clock().steady_now();
    while (!queue.empty() && queue.begin()->first.first <= now) {
      auto e = std::move(queue.begin()->second);
      queue.erase(queue.begin());
      e->queued = false;
      due.push_back(std::move(e));
    }
    return due;
  }

  void dispatch(Batch due) {
    if (due.empty()) return;
    handed.insert(due.begin(), due.end());
    ++in_flight;
    boost::asio::post(runtime.executor(),
                      [self = shared_from_this(), due = std::move(due), ticket = Ticket(shared_from_this())]() mutable {
                        for (auto& e : due) self->start(e);
                      });
  }

  // On the executor, in deadline order.
  void start(const std::shared_ptr<Entry>& e) {
    std::unique_lock lock(mutex);
    if (e->cancelled || stopped) {
      handed.erase(e);
      return;
    }
    e->started_once = true;
    if (e->runs == TimerRuns::OnExecutor) {
      run(lock, e);
      return;
    }
    ++in_flight;
    lock.unlock();
    const bool taken = runtime.blocking().submit([self = shared_from_this(), e, ticket = Ticket(shared_from_this())] {
      std::unique_lock pool_lock(self->mutex);
      if (e->cancelled || self->stopped) {
        self->handed.erase(e);
        return;
      }
      self->run(pool_lock, e);
    });
    (void)taken;  // a pool that is shut down drops the job, and its ticket counts down
  }

  void run(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Entry>& e) {
    handed.erase(e);
    e->running = true;
    e->runner = std::this_thread::get_id();
    ++running;
    lock.unlock();
    const auto* outer = std::exchange(t_running_for, this);
    base::guard_os_callback(e->label, [&] { e->fn(); });
    t_running_for = outer;
    lock.lock();
    e->running = false;
    e->runner = {};
    --running;
    TimerCallback finished;
    if (e->period > TimerDuration::zero() && !e->cancelled && !stopped) {
      e->deadline = base::clock().steady_now() + e->period;
      insert(e);
    } else {
      finished = std::move(e->fn);
    }
    settled.notify_all();
    lock.unlock();
    finished = nullptr;  // the captures go outside the lock
    lock.lock();
  }

  void on_wake() {
    std::lock_guard lock(mutex);
    if (stopped) return;
    armed.reset();
    dispatch(take_due());
    arm();
  }

  void on_advance() {
    if (!fake_clock()) return;
    std::unique_lock lock(mutex);
    if (stopped) return;
    dispatch(take_due());
    // From inside a callback its own batch is still in flight.
    if (!t_running_for) settled.wait(lock, [&] { return in_flight == 0; });
  }

  void cancel(const std::shared_ptr<Entry>& e) {
    std::unique_lock lock(mutex);
    e->cancelled = true;
    unqueue(*e);
    if (e->running && e->runner != std::this_thread::get_id()) settled.wait(lock, [&] { return !e->running; });
    TimerCallback dropped;
    if (!e->running) dropped = std::move(e->fn);
    lock.unlock();
  }

  void shutdown() {
    std::vector<TimerCallback> dropped;
    std::unique_lock lock(mutex);
    if (!stopped) {
      stopped = true;
      for (auto& [key, e] : queue) {
        e->cancelled = true;
        e->queued = false;
        dropped.push_back(std::move(e->fn));
      }
      queue.clear();
      for (const auto& e : handed) {
        e->cancelled = true;
        dropped.push_back(std::move(e->fn));
      }
      handed.clear();
      wake.reset();
      armed.reset();
    }
    const auto id = std::exchange(listener, 0);
    // Batches not yet started see `stopped` and skip; they may never start if the workers are
    // gone, so only the callbacks already running are waited for.
    const std::size_t own = t_running_for == this ? 1 : 0;
    settled.wait(lock, [&] { return running == own; });
    lock.unlock();
    if (id) base::FakeClock::remove_advance_listener(id);
    dropped.clear();
  }
};

Timer::Timer(std::shared_ptr<Service> service, std::shared_ptr<Entry> entry) noexcept
    : service_(std::move(service)), entry_(std::move(entry)) {}

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    cancel();
    service_ = std::move(other.service_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

Timer::~Timer() { cancel(); }

void Timer::cancel() {
  if (service_ && entry_) service_->cancel(entry_);
}

bool Timer::pending() const {
  if (!service_ || !entry_) return false;
  std::lock_guard lock(service_->mutex);
  return !entry_->cancelled && !service_->stopped && (entry_->period > TimerDuration::zero() || !entry_->started_once);
}

Timers::Timers(Runtime& runtime) : service_(std::make_shared<Timer::Service>(runtime)) {
  auto id = base::FakeClock::add_advance_listener([weak = std::weak_ptr(service_)] {
    if (auto service = weak.lock()) service->on_advance();
  });
  std::lock_guard lock(service_->mutex);
  service_->listener = id;
}

Timers::~Timers() { shutdown(); }

void Timers::shutdown() { service_->shutdown(); }

Timer Timers::at(SteadyTime deadline, std::string label, TimerCallback fn, TimerRuns runs) {
  auto e = std::make_shared<Timer::Entry>();
  e->label = std::move(label);
  e->fn = std::move(fn);
  e->runs = runs;
  e->deadline = deadline;
  return schedule(std::move(e));
}

Timer Timers::after(TimerDuration delay, std::string label, TimerCallback fn, TimerRuns runs) {
  return at(base::clock().steady_now() + delay, std::move(label), std::move(fn), runs);
}

Timer Timers::every(TimerDuration first, TimerDuration period, std::string label, TimerCallback fn, TimerRuns runs) {
  auto e = std::make_shared<Timer::Entry>();
  e->label = std::move(label);
  e->fn = std::move(fn);
  e->runs = runs;
  // A period of zero would fire without end under the fake clock.
  e->period = std::max(period, TimerDuration(1));
  e->deadline = base::clock().steady_now() + first;
  return schedule(std::move(e));
}

Timer Timers::schedule(std::shared_ptr<Timer::Entry> e) {
  TimerCallback dropped;
  {
    std::lock_guard lock(service_->mutex);
    if (service_->stopped) {
      e->cancelled = true;
      dropped = std::move(e->fn);
    } else {
      service_->insert(e);
    }
  }
  return Timer(service_, std::move(e));
}

Timers& timers() { return runtime().timers(); }

}  // namespace framework
