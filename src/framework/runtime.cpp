#include "framework/runtime.h"

#include <algorithm>
#include <list>
#include <optional>
#include <semaphore>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/log.h"
#include "base/panic_barrier.h"
#include "base/signal_stack.h"

namespace framework {

// Each worker holds the state alive and is listed in it, so shutdown can join the workers
// that end in time. One still stuck in a child or the network after the grace period is
// detached rather than joined: exit must not hang on it, and since it shares the state it
// only ever touches live memory when it finally returns.
struct BlockingPool::State {
  State(std::size_t max, std::chrono::milliseconds keep) : max_threads(max), keep_alive(keep) {}

  // An idle worker's mailbox: submit puts the job in and releases the semaphore, so the woken
  // worker runs it without taking the mutex again. Shared, since the worker may time out and
  // end while a submitter still holds it.
  struct Idle {
    std::binary_semaphore ready{0};
    std::move_only_function<void()> job;  // written under the mutex before `ready` is released
  };
  struct Queued {
    std::move_only_function<void()> job;
    std::chrono::steady_clock::time_point at;
  };

  // Guards everything below.
  mutable std::mutex mutex;
  std::condition_variable done_cv;
  std::deque<Queued> queue;                 // only while no worker is idle
  std::vector<std::shared_ptr<Idle>> idle;  // the most recently idle last
  std::list<std::thread> running;           // a worker moves itself to `ended` as its last step
  std::list<std::thread> ended;
  std::size_t starting = 0;  // started, not yet looking for work
  const std::size_t max_threads;
  const std::chrono::milliseconds keep_alive;
  bool stopping = false;
  // Pacing (BlockingPool::pace); without it every queued job gets a thread at once.
  std::size_t at_once = SIZE_MAX;
  std::chrono::microseconds grace{0};
  std::optional<boost::asio::steady_timer> timer;
  bool timer_armed = false;
  bool quiet_tick = false;                           // the last tick found the queue empty
  std::chrono::steady_clock::time_point last_taken;  // when a worker last took a queued job

  // Starts up to `n` workers; the lock is held.
  void start_workers(const std::shared_ptr<State>& self, std::size_t n) {
    for (; n > 0 && running.size() < max_threads; --n) {
      auto it = running.emplace(running.end());
      try {
        *it = base::start_thread([self, it] { worker(*self, it); });
        ++starting;
      } catch (const std::system_error& e) {
        running.erase(it);
        // Out of threads: the job waits for a running thread to become free.
        base::log("runtime", std::string("cannot start a blocking thread: ") + e.what());
        return;
      }
    }
  }

  // Jobs that waited out the grace get a thread each; the lock is held.
  void arm_timer(const std::shared_ptr<State>& self) {
    if (!timer || timer_armed) return;
    timer_armed = true;
    timer->expires_after(grace);
    timer->async_wait([self](const boost::system::error_code& ec) {
      if (ec) return;
      std::lock_guard lock(self->mutex);
      self->timer_armed = false;
      if (self->stopping) return;
      // Armed on through one quiet tick, so a stream of jobs does not set the timer per job.
      if (self->queue.empty()) {
        if (std::exchange(self->quiet_tick, true)) return;
        self->arm_timer(self);
        return;
      }
      self->quiet_tick = false;
      // While the busy threads keep taking queued jobs no thread is added. Once none has for a
      // whole grace they are held up (by a child, the network, or a lock the others queue for
      // too), and one more thread starts per grace until the queue moves again: enough to
      // untangle jobs that wait on each other without a thread per job behind a slow lock.
      const auto due = std::chrono::steady_clock::now() - self->grace;
      if (self->starting == 0 && std::max(self->last_taken, self->queue.front().at) <= due)
        self->start_workers(self, 1);
      self->arm_timer(self);
    });
  }
};

namespace {

void join_all(std::list<std::thread>& threads) {
  for (auto& t : threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
}

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : state_(std::make_shared<State>(max_threads, keep_alive)) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::pace(boost::asio::any_io_executor executor, std::size_t at_once, std::chrono::microseconds grace) {
  std::lock_guard lock(state_->mutex);
  if (state_->stopping) return;
  state_->at_once = std::max<std::size_t>(1, at_once);
  state_->grace = grace;
  state_->timer.emplace(std::move(executor));
}

bool BlockingPool::submit(std::move_only_function<void()> job) {
  std::list<std::thread> ended;
  std::shared_ptr<State::Idle> wake;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return false;
    ended.splice(ended.end(), state_->ended);
    if (!state_->idle.empty()) {
      wake = std::move(state_->idle.back());
      state_->idle.pop_back();
      wake->job = std::move(job);
    } else {
      state_->queue.push_back({std::move(job), std::chrono::steady_clock::now()});
      // A worker just started takes a queued job without waiting on anything.
      if (state_->queue.size() > state_->starting) {
        if (state_->running.size() < state_->at_once)
          state_->start_workers(state_, 1);
        else
          state_->arm_timer(state_);
      }
    }
  }
  // Released after the unlock, so the woken worker does not wait for the mutex.
  if (wake) wake->ready.release();
  join_all(ended);
  return true;
}

void BlockingPool::worker(State& state, std::list<std::thread>::iterator self) {
  auto mailbox = std::make_shared<State::Idle>();
  std::unique_lock lock(state.mutex);
  --state.starting;
  while (true) {
    std::move_only_function<void()> job;
    if (!state.queue.empty()) {
      job = std::move(state.queue.front().job);
      state.queue.pop_front();
      if (state.timer) state.last_taken = std::chrono::steady_clock::now();
    } else {
      if (state.stopping) break;
      state.idle.push_back(mailbox);
      lock.unlock();
      bool woke = mailbox->ready.try_acquire_for(state.keep_alive);
      lock.lock();
      if (!woke) {
        auto it = std::find(state.idle.begin(), state.idle.end(), mailbox);
        if (it != state.idle.end()) {
          state.idle.erase(it);  // idle too long
          break;
        }
        // A submitter took this worker just as the wait ended; its release follows at once.
        lock.unlock();
        mailbox->ready.acquire();
        lock.lock();
      }
      if (!mailbox->job) break;  // woken by shutdown
      job = std::move(mailbox->job);
      mailbox->job = nullptr;
    }
    lock.unlock();
    base::guard_os_callback("blocking-pool", [&] { job(); });
    job = nullptr;
    lock.lock();
  }
  state.ended.splice(state.ended.end(), state.running, self);
  state.done_cv.notify_all();
}

void BlockingPool::shutdown() {
  std::deque<State::Queued> dropped;
  std::vector<std::shared_ptr<State::Idle>> idle;
  {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->queue);
    idle.swap(state_->idle);
    // The executor's context outlives this call; a wait already queued there finds `stopping`.
    state_->timer.reset();
  }
  for (auto& w : idle) w->ready.release();  // an empty mailbox ends the worker
  dropped.clear();                          // destroying a job answers its caller as cancelled
  std::list<std::thread> ended;
  {
    std::unique_lock lock(state_->mutex);
    // A job stuck in a child or the network must not hold up exit forever.
    state_->done_cv.wait_for(lock, std::chrono::seconds(2), [&] { return state_->running.empty(); });
    ended.splice(ended.end(), state_->ended);
    for (auto& t : state_->running) {
      if (t.joinable()) t.detach();
    }
  }
  join_all(ended);
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->running.size();
}

std::size_t BlockingPool::idle_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle.size();
}

struct Runtime::Guard {
  explicit Guard(boost::asio::io_context& io) : work(io.get_executor()) {}
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
};

Runtime::Runtime(std::size_t workers) : io_(std::make_unique<boost::asio::io_context>()) {
  if (workers == 0) workers = std::max<std::size_t>(2, std::min<std::size_t>(8, std::thread::hardware_concurrency()));
  guard_ = std::make_unique<Guard>(*io_);
  // Four threads run blocking jobs at once; past that a burst of short jobs waits briefly for a
  // warm thread instead of starting one per job. The jobs of a burst mostly meet at the same locks
  // (a folder's, the file history's): more threads add waiting, not work. A job that stays
  // blocked (on a child, the network) has a thread of its own once the grace has passed.
  blocking_.pace(io_->get_executor(), 4, std::chrono::milliseconds(2));
  timers_ = std::make_unique<Timers>(*this);
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.push_back(base::start_thread([this] {
      while (!stopped_) {
        base::guard_os_callback("runtime-worker", [&] { io_->run(); });
        if (io_->stopped()) break;
      }
    }));
  }
}

Runtime::~Runtime() { shutdown(); }

boost::asio::any_io_executor Runtime::executor() { return io_->get_executor(); }

void Runtime::spawn(Task task, std::string label) {
  // After shutdown (a state torn down with the application) the task is dropped unstarted.
  if (stopped_) return;
  boost::asio::co_spawn(*io_, std::move(task), [label = std::move(label)](std::exception_ptr e) {
    if (e) base::log("runtime", label + " failed: " + base::panic_message(e));
  });
}

void Runtime::shutdown() {
  if (stopped_.exchange(true)) return;
  // Timer callbacks still run on the workers; nothing fires once this returns.
  timers_->shutdown();
  guard_.reset();
  io_->stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
  blocking_.shutdown();
  // Destroying the context destroys suspended tasks; their resolvers answer "cancelled".
  io_.reset();
}

Runtime& runtime() {
  static Runtime* instance = new Runtime();  // lives until exit; shut down explicitly
  return *instance;
}

namespace {

thread_local DispatchJobs* t_dispatch_jobs = nullptr;

}  // namespace

DispatchJobs::DispatchJobs() : outer_(std::exchange(t_dispatch_jobs, this)) {}

DispatchJobs::~DispatchJobs() {
  run();
  t_dispatch_jobs = outer_;
}

void DispatchJobs::run() {
  // A job may hand on another.
  for (std::size_t i = 0; i < jobs_.size(); ++i) {
    auto job = std::move(jobs_[i]);
    base::guard_os_callback("dispatch-job", [&] { job(); });
  }
  jobs_.clear();
}

bool submit_after_dispatch(std::move_only_function<void()> job) {
  if (t_dispatch_jobs) {
    t_dispatch_jobs->jobs_.push_back(std::move(job));
    return true;
  }
  return runtime().blocking().submit(std::move(job));
}

}  // namespace framework
