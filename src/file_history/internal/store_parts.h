#pragma once
// What a store keeps besides its place: the index lock, the counters, the last parsed indexes,
// the indexes found unreadable, the write leases and the rewind lock.
//
// Thread-safety: the mutexes guard files and runs, not these members; the rest is atomic or
// Guarded.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/file_stamp.h"
#include "base/guarded.h"
#include "file_history/leases.h"

namespace file_history::internal {

// An index file's identity when it was read.
using FileId = base::FileStamp;

// An index as this store last read or wrote it, and the identity of that file.
struct ParsedIndex {
  FileId id;
  std::shared_ptr<std::vector<FileHistoryEntry>> entries;
};

struct StoreParts {
  // Guards every read and rewrite of the store's index files; shared by both scopes.
  std::mutex index_mutex;
  // Ids, blob names and undo groups.
  std::atomic<std::uint64_t> id_counter{0};
  // Scope folder → the unreadable index found there, so that the next rewrite keeps that very
  // file aside. Changed only with the index lock held.
  base::Guarded<std::map<std::filesystem::path, FileId>> damaged;
  // Scope folder → its parsed index, good while index.json keeps that identity. Changed, and its
  // lists used, only with the index lock held.
  base::Guarded<std::map<std::filesystem::path, ParsedIndex>> parsed;
  base::Guarded<std::vector<WriteLease>> leases;  // the open leases, oldest first
  std::atomic<std::uint64_t> lease_counter{0};
  // One rewind or undo at a time per store; guards no data of its own.
  std::mutex rewind_mutex;
};

// The entries of the folder's index, answered from the parsed copy while the file is unchanged;
// never null. Call with IndexLock held; the list is good until the next write_index there.
std::shared_ptr<const std::vector<FileHistoryEntry>> load_index(const Store& store,
                                                                const std::filesystem::path& scope_folder);
// The same entries for changing: the parsed copy is given up rather than copied.
std::vector<FileHistoryEntry> take_index(const Store& store, const std::filesystem::path& scope_folder);

}  // namespace file_history::internal
