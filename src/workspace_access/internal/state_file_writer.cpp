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

namespace zorivu::internal {

namespace fs = std::filesystem;

std::uint64_t next_generation() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1) + 1;
}

StateFileWriter& state_file_writer() {
  static auto* writer = new StateFileWriter();
  return *writer;
}

void StateFileWriter::submit(const fs::path& file, std::uint64_t generation, WriteFn write) {
  std::unique_lock lock(mutex_);
  const std::string& key = file.native();
  if (auto it = taken_.find(key); it != taken_.end() && it->second >= generation) return;
  if (auto it = pending_.find(key); it != pending_.end() && it->second.generation >= generation) return;
  pending_[key] = Pending{generation, std::move(write)};
  if (!running_) start_worker_locked(lock);
}

void StateFileWriter::start_worker_locked(std::unique_lock<std::mutex>& lock) {
  running_ = true;
  // The job resets the running flag also when the pool drops it unrun at shutdown, so drain()
  // then writes the rest itself.
  struct Job {
    StateFileWriter* writer;
    bool ran = false;
    Job(StateFileWriter* w) : writer(w) {}
    Job(Job&& o) noexcept : writer(o.writer), ran(std::exchange(o.ran, true)) {}
    ~Job() {
      if (ran) return;
      std::lock_guard g(writer->mutex_);
      writer->running_ = false;
      writer->idle_.notify_all();
    }
    void operator()() {
      ran = true;
      base::guard_os_callback("zorivu-state-writer", [&] {
        std::unique_lock l(writer->mutex_);
        writer->run_queue(l);
      });
    }
  };
  lock.unlock();
  bool queued = framework::runtime().blocking().submit(Job(this));
  lock.lock();
  // The pool is gone (exit): write here, after any runner still busy.
  if (!queued) run_rest_locked(lock);
}

void StateFileWriter::run_queue(std::unique_lock<std::mutex>& lock) {
  while (!pending_.empty()) {
    auto node = pending_.extract(pending_.begin());
    taken_[node.key()] = node.mapped().generation;
    lock.unlock();
    base::Status st = base::fail("");
    try {
      st = node.mapped().write();
    } catch (...) {
      st = base::fail(base::panic_message(std::current_exception()));
    }
    if (!st) {
      base::log("zorivu",
                "Zustandsdatei konnte nicht geschrieben werden: " + base::debug_quoted(node.key()) + ": " + st.error());
    }
    lock.lock();
  }
  running_ = false;
  idle_.notify_all();
}

void StateFileWriter::drain() {
  std::unique_lock lock(mutex_);
  run_rest_locked(lock);
}

void StateFileWriter::run_rest_locked(std::unique_lock<std::mutex>& lock) {
  idle_.wait(lock, [&] { return !running_; });
  if (!pending_.empty()) {
    running_ = true;
    run_queue(lock);
  }
}

std::optional<std::string> read_state_file(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  // A file an older version left readable to others is made private on the way.
  (void)base::narrow_to_owner(fd.get());
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

base::Status write_state_file(const fs::path& path, std::string_view bytes) {
  auto parent = base::parent_path(path);
  auto name = base::last_name(path);
  if (!parent || !name) return base::fail("kein übergeordneter Ordner");
  fs::path folder = parent->empty() ? fs::path(".") : *parent;
  TRY(base::create_private_dirs(folder));
  base::AtomicFileOptions o;
  o.mode = 0600;
  o.temp_prefix = ".zorivu-tmp-state-";
  auto written = base::write_file_atomically(base::join_path(folder, *name), bytes, o);
  if (!written) return base::fail(written.error().error.text());
  return {};
}

}  // namespace zorivu::internal
