#include "framework/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.h"
#include "base/panic_barrier.h"

namespace framework {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(max_threads), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(std::move_only_function<void()> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  queue_.push_back(std::move(job));
  if (idle_ >= queue_.size()) {
    cv_.notify_one();
    return true;
  }
  if (threads_ < max_threads_) {
    try {
      std::thread(&BlockingPool::worker, this).detach();
      ++threads_;
    } catch (const std::system_error& e) {
      // Out of threads: the job waits for a running thread to become free.
      base::log("runtime", std::string("cannot start a blocking thread: ") + e.what());
    }
  }
  return true;
}

void BlockingPool::worker() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = cv_.wait_for(lock, keep_alive_, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;  // idle too long
      continue;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    base::guard_os_callback("blocking-pool", [&] { job(); });
    job = nullptr;
    lock.lock();
  }
  --threads_;
  done_cv_.notify_all();
}

void BlockingPool::shutdown() {
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    cv_.notify_all();
  }
  dropped.clear();  // destroying a job answers its caller as cancelled
  // A job stuck in a child or the network must not hold up exit forever.
  std::unique_lock lock(mutex_);
  done_cv_.wait_for(lock, std::chrono::seconds(2), [&] { return threads_ == 0; });
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

struct Runtime::Guard {
  explicit Guard(boost::asio::io_context& io) : work(io.get_executor()) {}
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
};

Runtime::Runtime(std::size_t workers) : io_(std::make_unique<boost::asio::io_context>()) {
  if (workers == 0) workers = std::max<std::size_t>(2, std::min<std::size_t>(8, std::thread::hardware_concurrency()));
  guard_ = std::make_unique<Guard>(*io_);
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.emplace_back([this] {
      while (!stopped_) {
        base::guard_os_callback("runtime-worker", [&] { io_->run(); });
        if (io_->stopped()) break;
      }
    });
  }
}

Runtime::~Runtime() { shutdown(); }

boost::asio::any_io_executor Runtime::executor() { return io_->get_executor(); }

void Runtime::spawn(Task task, std::string label) {
  boost::asio::co_spawn(*io_, std::move(task), [label = std::move(label)](std::exception_ptr e) {
    if (e) base::log("runtime", label + " failed: " + base::panic_message(e));
  });
}

void Runtime::shutdown() {
  if (stopped_.exchange(true)) return;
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
