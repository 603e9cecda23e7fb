/*
 * Funnels state-file snapshots through one queue that keeps at most one waiting snapshot per file.
 * submit puts a snapshot in pending_ and asks the blocking pool for a job; run_queue_locked, on
 * that job or on a thread inside wait or drain, writes until the queue is empty and answers
 * waiters after each write. One mutex guards the maps and both flags, and it is released around
 * disk work, callbacks and the hand-over to the pool. Generations start at 1, so a map entry of 0
 * means nothing has happened for that file yet.
 */
#include "workspace_access/internal/state_file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "base/atomic_file.h"
#include "base/component_path.h"
#include "base/debug_quoted.h"
#include "base/io_error.h"
#include "base/log.h"
#include "base/panic_barrier.h"
#include "base/private_files.h"
#include "base/unique_fd.h"
#include "framework/runtime.h"

namespace workspace_access::internal {

namespace fs = std::filesystem;

// Process-wide like the one writer below, which orders every state file's snapshots by it.
std::uint64_t next_generation() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1) + 1;
}

StateFileWriter& state_file_writer() {
  static auto* writer = new StateFileWriter();
  return *writer;
}

void StateFileWriter::submit(const fs::path& file, std::uint64_t generation, WriteFn write, Done done) {
  std::unique_lock lock(mutex_);
  const std::string& key = file.native();
  // With 6 pending, a snapshot 4 is dropped, but its waiter is still queued below and is answered
  // when 6 finishes; a snapshot 7 replaces 6.
  const bool superseded =
      taken_[key] >= generation || (pending_.contains(key) && pending_.at(key).generation >= generation);
  if (!superseded) pending_[key] = Pending{generation, std::move(write)};
  if (done) {
    // finished_ never runs ahead of taken_, so whoever returns here was superseded and leaves
    // nothing unscheduled.
    if (finished_[key] >= generation) {
      lock.unlock();
      base::guard_os_callback("zorivu-state-written", done);
      return;
    }
    waiters_[key].push_back(Waiter{generation, std::move(done)});
  }
  if (!superseded) schedule_locked(lock);
}

void StateFileWriter::schedule_locked(std::unique_lock<std::mutex>& lock) {
  // A running queue loop rechecks pending_ under the mutex before it stops, so an entry added
  // meanwhile needs no job of its own.
  if (active_ || scheduled_) return;
  scheduled_ = true;
  // The job clears the flag also when the pool drops it unrun at shutdown; a waiter or drain()
  // then writes the rest itself.
  struct Job {
    StateFileWriter* writer;
    bool ran = false;
    Job(StateFileWriter* w) : writer(w) {}
    // The moved-from job counts as run, so its destructor leaves the flag to the job that took
    // over.
    Job(Job&& o) noexcept : writer(o.writer), ran(std::exchange(o.ran, true)) {}
    ~Job() {
      if (ran) return;
      std::lock_guard g(writer->mutex_);
      writer->scheduled_ = false;
      writer->progress_.notify_all();
    }
    void operator()() {
      ran = true;
      base::guard_os_callback("zorivu-state-writer", [&] {
        std::unique_lock l(writer->mutex_);
        writer->scheduled_ = false;
        writer->run_queue_locked(l);
      });
    }
  };
  // A job dropped during the hand-over runs ~Job on this thread, which locks mutex_; still holding
  // it here would deadlock.
  lock.unlock();
  bool queued = framework::runtime().blocking().submit(Job(this));
  lock.lock();
  // The pool is gone (exit): write here, unless another thread already does.
  if (!queued) {
    scheduled_ = false;
    run_queue_locked(lock);
  }
}

void StateFileWriter::run_queue_locked(std::unique_lock<std::mutex>& lock) {
  if (active_) return;
  active_ = true;
  while (!pending_.empty()) {
    // The extracted node keeps the key alive while the mutex is free, and a newer snapshot of the
    // same file can queue up meanwhile.
    auto node = pending_.extract(pending_.begin());
    const std::string& key = node.key();
    const std::uint64_t generation = node.mapped().generation;
    taken_[key] = generation;
    lock.unlock();
    base::Status st = base::fail("");
    try {
      st = node.mapped().write();
    } catch (...) {
      // An exception counts as a failed write, so the loop goes on, active_ is cleared in the end
      // and the waiters are still answered.
      st = base::fail(base::panic_message(std::current_exception()));
    }
    if (!st) {
      base::log("zorivu",
                "Zustandsdatei konnte nicht geschrieben werden: " + base::debug_quoted(key) + ": " + st.error());
    }
    lock.lock();
    finished_[key] = std::max(finished_[key], generation);
    std::vector<Done> ready;
    if (auto it = waiters_.find(key); it != waiters_.end()) {
      std::erase_if(it->second, [&](Waiter& w) {
        // A finished 6 answers the waiters for 5 and 6, while one for 7 stays until the next
        // write.
        if (w.generation > generation) return false;
        ready.push_back(std::move(w.done));
        return true;
      });
      if (it->second.empty()) waiters_.erase(it);
    }
    progress_.notify_all();
    if (!ready.empty()) {
      // Callbacks run unlocked so that they may submit again. active_ stays true meanwhile, so a
      // callback must not wait for a generation still queued: this very thread is the one that
      // would write it.
      lock.unlock();
      for (auto& done : ready) base::guard_os_callback("zorivu-state-written", done);
      lock.lock();
    }
  }
  active_ = false;
  progress_.notify_all();
}

void StateFileWriter::wait(const fs::path& file, std::uint64_t generation) {
  std::unique_lock lock(mutex_);
  const std::string& key = file.native();
  for (;;) {
    if (finished_[key] >= generation) return;
    if (active_) {
      progress_.wait(lock);
    } else if (pending_.empty()) {
      return;  // nothing of this generation was queued
    } else {
      // Writes the whole queue, other files included; the loop then checks the generation again.
      run_queue_locked(lock);
    }
  }
}

void StateFileWriter::store(const fs::path& file, std::uint64_t generation, WriteFn write, Done done) {
  // Read before `done` is moved from.
  const bool waits = !done;
  submit(file, generation, std::move(write), std::move(done));
  if (waits) wait(file, generation);
}

// Ends when no thread writes and the queue is empty; a pool job that starts later finds nothing to
// do.
void StateFileWriter::drain() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (active_) {
      progress_.wait(lock);
    } else if (pending_.empty()) {
      return;
    } else {
      run_queue_locked(lock);
    }
  }
}

std::optional<std::string> read_state_file(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  // A file an older version left readable to others is made private on the way.
  (void)base::narrow_to_owner(fd.get());
  // Reads through the descriptor just narrowed; a failed narrowing does not stop the load.
  auto text = base::read_file(fd.get());
  if (!text) return std::nullopt;
  return *std::move(text);
}

base::Status write_state_file(const fs::path& path, std::string_view bytes) {
  auto parent = base::parent_path(path);
  auto name = base::last_name(path);
  if (!parent || !name) return base::fail("kein übergeordneter Ordner");
  // A bare name such as "a.json" has an empty parent, which means the current folder.
  fs::path folder = parent->empty() ? fs::path(".") : *parent;
  TRY(base::create_private_dirs(folder));
  base::AtomicFileOptions o;
  o.mode = 0600;
  o.temp_prefix = ".zorivu-tmp-state-";
  auto written = base::write_file_atomically(base::join_path(folder, *name), bytes, o);
  if (!written) return base::fail(written.error().error.text());
  return {};
}

}  // namespace workspace_access::internal
