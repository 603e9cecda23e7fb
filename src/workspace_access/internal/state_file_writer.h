#pragma once
// The one serial writer of the workspace state files (approved folders, unrestricted switches).
// Approvals and switches change on the main thread, blocking workers and registration threads;
// each change hands over a whole snapshot with a generation taken under its data lock. Writes run
// one at a time on the blocking pool, newest snapshot per file wins and older ones are dropped, so
// two writes never share a temporary file and a late old snapshot never overwrites a newer one.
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

#include "base/result.h"

namespace zorivu::internal {

// A fresh generation; take it while holding the data lock of the snapshot it labels.
std::uint64_t next_generation();

class StateFileWriter {
 public:
  using WriteFn = std::function<base::Status()>;

  // Queues the write of `file`; a failure prints one "[zorivu] " line.
  void submit(const std::filesystem::path& file, std::uint64_t generation, WriteFn write);
  // Waits until every queued write is done (writes left by a dropped job run here).
  void drain();

 private:
  struct Pending {
    std::uint64_t generation;
    WriteFn write;
  };
  void start_worker_locked(std::unique_lock<std::mutex>& lock);
  void run_queue(std::unique_lock<std::mutex>& lock);
  void run_rest_locked(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable idle_;
  std::map<std::string, Pending> pending_;
  std::map<std::string, std::uint64_t> taken_;
  bool running_ = false;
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

}  // namespace zorivu::internal
