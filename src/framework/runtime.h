#pragma once
// The asynchronous runtime: an io_context served by a small pool of worker threads for
// command tasks, timers and sockets, and a separate blocking pool for bodies that wait
// on disk, children or the network. Never block a worker; hand such work to the
// blocking pool (code_process::run_blocking).
//
// Thread-safety: all members are thread-safe. One runtime per process (`runtime()`).

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "framework/task.h"
#include "framework/timers.h"

namespace boost::asio {
class io_context;
}

namespace framework {

// Threads are made on demand: an idle one takes new work, otherwise a new thread starts
// (up to a high cap, beyond which work waits). The most recently idle thread takes the next
// job, so a steady stream of work stays on a few warm threads and the rest end after the
// keep-alive.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 512, std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Past `at_once` busy threads a job first waits up to `grace` for one of them to come free
  // before a thread is started for it, so a burst of short jobs does not start a thread per
  // job; a job held up by long ones (a child, the network) still gets its own thread after
  // `grace`. The wait is a timer on `executor`, which must outlive shutdown(). Without this
  // call a thread starts whenever none is idle.
  void pace(boost::asio::any_io_executor executor, std::size_t at_once, std::chrono::microseconds grace);
  // False once the pool is shut down: the job is not run.
  bool submit(std::move_only_function<void()> job);
  // Stops taking work; waits for running jobs and joins their threads; jobs still queued are
  // dropped (destroyed). A job still running after a grace period is left behind.
  void shutdown();
  std::size_t thread_count() const;
  // Threads waiting for work.
  std::size_t idle_count() const;

 private:
  struct State;
  static void worker(State& state, std::list<std::thread>::iterator self);
  // Shared with the workers, so a worker left behind by shutdown touches only live memory.
  std::shared_ptr<State> state_;
};

class Runtime {
 public:
  explicit Runtime(std::size_t workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor();
  // Runs `task` on a worker; an exception escaping it is logged under `label`. Once shut down,
  // `task` is destroyed unstarted.
  void spawn(Task task, std::string label = "task");
  BlockingPool& blocking() { return blocking_; }
  // One-shot and repeating callbacks on this runtime (framework/timers.h).
  Timers& timers() { return *timers_; }
  // Cancels the timers (waiting for running callbacks), then ends the workers (tasks not yet finished are destroyed)
  // and the blocking pool.
  void shutdown();

 private:
  std::unique_ptr<boost::asio::io_context> io_;
  std::vector<std::thread> workers_;
  BlockingPool blocking_;
  std::atomic<bool> stopped_{false};
  struct Guard;
  std::unique_ptr<Guard> guard_;
  std::unique_ptr<Timers> timers_;
};

// The process-wide runtime, made on first use.
Runtime& runtime();

// The short blocking jobs of the calls one thread dispatches, run by that thread once it is done
// dispatching. For a thread that may wait between calls and whose caller waits for the answer
// anyway (the headless input reader with one call in hand): the job then costs no pool thread's
// wake-up. It lives on the thread's stack while the thread dispatches.
class DispatchJobs {
 public:
  DispatchJobs();
  // Runs what is left.
  ~DispatchJobs();
  DispatchJobs(const DispatchJobs&) = delete;
  DispatchJobs& operator=(const DispatchJobs&) = delete;
  // Runs the jobs handed so far, in order, each behind the panic barrier.
  void run();

 private:
  DispatchJobs* outer_;
  std::vector<std::move_only_function<void()>> jobs_;
  friend bool submit_after_dispatch(std::move_only_function<void()> job);
};

// A job that waits at most on a file's stamp: to the calling thread's
// DispatchJobs when it has one, else to the blocking pool. False when the pool is shut down.
bool submit_after_dispatch(std::move_only_function<void()> job);

}  // namespace framework
