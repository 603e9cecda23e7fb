#include "framework/runtime.h"

#include <list>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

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

  // Guards everything below.
  std::mutex mutex;
  std::condition_variable cv;
  std::condition_variable done_cv;
  std::deque<std::move_only_function<void()>> queue;
  std::list<std::thread> running;  // a worker moves itself to `ended` as its last step
  std::list<std::thread> ended;
  std::size_t idle = 0;
  const std::size_t max_threads;
  const std::chrono::milliseconds keep_alive;
  bool stopping = false;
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

bool BlockingPool::submit(std::move_only_function<void()> job) {
  std::list<std::thread> ended;
  std::unique_lock lock(state_->mutex);
  if (state_->stopping) return false;
  ended.splice(ended.end(), state_->ended);
  state_->queue.push_back(std::move(job));
  // An idle worker is woken after the unlock, so that it does not wake only to wait for the mutex.
  const bool wake = state_->idle >= state_->queue.size();
  if (!wake && state_->running.size() < state_->max_threads) {
    auto it = state_->running.emplace(state_->running.end());
    try {
      *it = base::start_thread([state = state_, it] { worker(*state, it); });
    } catch (const std::system_error& e) {
      state_->running.erase(it);
      // Out of threads: the job waits for a running thread to become free.
      base::log("runtime", std::string("cannot start a blocking thread: ") + e.what());
    }
  }
  lock.unlock();
  if (wake) state_->cv.notify_one();
  join_all(ended);
  return true;
}

void BlockingPool::worker(State& state, std::list<std::thread>::iterator self) {
  std::unique_lock lock(state.mutex);
  while (true) {
    if (state.queue.empty()) {
      if (state.stopping) break;
      ++state.idle;
      bool woke = state.cv.wait_for(lock, state.keep_alive, [&] { return !state.queue.empty() || state.stopping; });
      --state.idle;
      if (!woke) break;  // idle too long
      continue;
    }
    auto job = std::move(state.queue.front());
    state.queue.pop_front();
    lock.unlock();
    base::guard_os_callback("blocking-pool", [&] { job(); });
    job = nullptr;
    lock.lock();
  }
  state.ended.splice(state.ended.end(), state.running, self);
  state.done_cv.notify_all();
}

void BlockingPool::shutdown() {
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->queue);
    state_->cv.notify_all();
  }
  dropped.clear();  // destroying a job answers its caller as cancelled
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

struct Runtime::Guard {
  explicit Guard(boost::asio::io_context& io) : work(io.get_executor()) {}
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
};

Runtime::Runtime(std::size_t workers) : io_(std::make_unique<boost::asio::io_context>()) {
  if (workers == 0) workers = std::max<std::size_t>(2, std::min<std::size_t>(8, std::thread::hardware_concurrency()));
  guard_ = std::make_unique<Guard>(*io_);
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

}  // namespace framework
