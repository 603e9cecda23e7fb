#pragma once
// The one serial writer of the workspace state files (approved folders, unrestricted switches).
// Approvals and switches change on the main thread, blocking workers and registration threads;
// each change hands over a whole snapshot with a generation taken under its data lock. Writes run
// one at a time, newest snapshot per file wins and older ones are dropped, so two writes never
// share a temporary file and a late old snapshot never overwrites a newer one. A change is
// answered only once it is on disk: its caller waits for its generation, or is called back.
//
// Thread-safety: all members are thread-safe; submit never blocks on disk.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace workspace_access::internal {

// A fresh generation; take it while holding the data lock of the snapshot it labels.
std::uint64_t next_generation();

class StateFileWriter {
 public:
  using WriteFn = std::function<base::Status()>;
  using Done = std::function<void()>;

  // Queues the write of `file` on the blocking pool; a failure prints one "[zorivu] " line.
  // `done` runs once this generation of the file, or a newer one, was written or failed: on the
  // thread that wrote it, or here when that already happened.
  void submit(const std::filesystem::path& file, std::uint64_t generation, WriteFn write, Done done = {});
  // Returns once this generation of the file, or a newer one, was written or failed. While no
  // other thread writes, the queued writes run on this one, so a waiter on the blocking pool
  // never waits for a pool thread.
  void wait(const std::filesystem::path& file, std::uint64_t generation);
  // submit, then wait for the generation unless `done` is given.
  void store(const std::filesystem::path& file, std::uint64_t generation, WriteFn write, Done done = {});
  // Waits until every queued write is done (writes left by a dropped job run here).
  void drain();

 private:
  struct Pending {
    std::uint64_t generation;
    WriteFn write;
  };
  struct Waiter {
    std::uint64_t generation;
    Done done;
  };
  void schedule_locked(std::unique_lock<std::mutex>& lock);
  void run_queue_locked(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable progress_;
  std::map<std::string, Pending> pending_;
  std::map<std::string, std::uint64_t> taken_;     // newest generation whose write started
  std::map<std::string, std::uint64_t> finished_;  // newest generation written or failed
  std::map<std::string, std::vector<Waiter>> waiters_;
  bool scheduled_ = false;  // a pool job is queued
  bool active_ = false;     // a thread runs the queue
};

// The process-wide writer (never destroyed, so it outlives every state that drains into it).
StateFileWriter& state_file_writer();

// The whole file, or nullopt when it cannot be read (missing included). A file readable by
// others is narrowed to its owner first.
std::optional<std::string> read_state_file(const std::filesystem::path& path);

// Creates the missing parent folders (0700) and writes `bytes` as `path` through the atomic
// writer (a random temporary sibling, 0600, never through a link), so the state file is private
// whatever mode it had; a failed write leaves no temporary behind.
base::Status write_state_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace workspace_access::internal
