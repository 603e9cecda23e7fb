#pragma once
// A recursive file-system watcher on inotify: one watch per folder below each root, folders
// created or moved in later get their watches (and are scanned, so what appeared before the
// watch is reported as created), and the map from watch to folder follows moves. Folders the
// caller's `skip` rejects get no watch, so nothing below them costs a watch or an event.
//
// Thread-safety: watch/unwatch may be called from any thread; unwatch never waits for a running
// tree walk (the walk notices a cancel flag). The handler runs on the watcher's own reader
// thread. Destroying the watcher stops and joins that thread.

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace platform::file_events {

enum class ChangeKind { Create, Modify, Remove, Overflow };

struct Change {
  ChangeKind kind;
  // Absolute paths; for Overflow the roots whose events may have been lost.
  std::vector<std::filesystem::path> paths;
};

struct WatcherOptions {
  // Called with a root and a folder at or below it; true means no watch for the folder.
  std::function<bool(const std::filesystem::path& root, const std::filesystem::path& folder)> skip;
  // inotify_add_watch, replaceable so tests can run out of watches on purpose.
  std::function<int(int fd, const char* path, std::uint32_t mask)> add_watch;
  // When not 0, the event read as number N behaves as a queue overflow (tests only).
  std::uint64_t overflow_at_event = 0;
  // Bytes taken per read; 0 is the normal large buffer. Tests use one short event's worth, so
  // that the two halves of a move arrive in separate reads.
  std::size_t read_buffer_bytes = 0;
};

class RecursiveWatcher {
 public:
  using Handler = std::function<void(const Change&)>;

  [[nodiscard]] static base::Result<std::unique_ptr<RecursiveWatcher>> create(Handler handler,
                                                                              WatcherOptions options = {});
  ~RecursiveWatcher();
  RecursiveWatcher(const RecursiveWatcher&) = delete;
  RecursiveWatcher& operator=(const RecursiveWatcher&) = delete;

  // Places the watches of the tree and returns once they are placed. Fails only when the root's
  // own watch cannot be placed; running out of watches further down keeps what was placed and
  // logs one "[zorivu] " line with the root and the limit.
  [[nodiscard]] base::Status watch(const std::filesystem::path& root);
  void unwatch(const std::filesystem::path& root);

  // Behaves as if the kernel's event queue had overflowed.
  void inject_overflow_for_testing();
  // Folders holding a watch right now.
  [[nodiscard]] std::size_t watch_count() const;

  struct Impl;

 private:
  explicit RecursiveWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::file_events
