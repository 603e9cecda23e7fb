#pragma once
// What a store keeps besides its place: the index lock, the counters, each scope's index as held
// in memory, the indexes found unreadable, the write leases and the rewind lock.
//
// On disk a scope's index is index.json (the whole list, in the form every reader of the store
// knows) and beside it index.journal, the appends and collections made since index.json was
// written, one JSON line each. The journal's first line names the index.json it extends (its
// size and FNV-1a check sum); a journal that names another file is left over from a fold that
// was cut short and is ignored. Folding writes the whole list to index.json and removes the
// journal: past a size, at exit and whenever the list is rewritten anyway.
//
// Thread-safety: the mutexes guard files and runs, not these members; the rest is atomic or
// Guarded.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/file_stamp.h"
#include "base/guarded.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "file_history/leases.h"

namespace file_history::internal {

// An index file's identity when it was read.
using FileId = base::FileStamp;

// A deque, so that the collection drops the oldest entries without moving the others.
using Entries = std::deque<FileHistoryEntry>;

// What the collection decides on, kept up beside the list so that an append costs no pass over
// it.
struct Summary {
  std::uint64_t blob_bytes = 0;  // the sizes of the entries that have a blob
  std::uint64_t oldest_ms = std::numeric_limits<std::uint64_t>::max();
  std::size_t ordered = 0;  // how many leading entries are in time order

  // `e` appended at the end of `before`.
  void add(const Entries& before, const FileHistoryEntry& e);
  static Summary of(const Entries& entries);
};

// A scope's index as this store last read or wrote it: the list, and the identities of
// index.json and of the journal after this store's last write, so that a change made by anyone
// else is noticed and read afresh.
struct ScopeIndex {
  std::shared_ptr<Entries> entries;
  Summary summary;                   // of entries
  std::optional<FileId> index_id;    // none: there was no index.json
  std::optional<FileId> journal_id;  // none: there is no journal of this store's
  std::string header;                // the first line of a journal that extends this index.json
  base::UniqueFd journal;            // open for appending while journal_id is set
  std::uint64_t journal_bytes = 0;
  bool journal_lines = false;  // the journal holds more than its first line
  // Appends may go to the journal: index.json is missing or was read fine. Otherwise every
  // change rewrites index.json, which keeps an unreadable file aside and reports a place that
  // cannot be written.
  bool journal_allowed = false;
};

struct StoreParts {
  // Guards every read and rewrite of the store's index files; shared by both scopes.
  std::mutex index_mutex;
  // Ids, blob names and undo groups.
  std::atomic<std::uint64_t> id_counter{0};
  // Scope folder → the unreadable index found there, so that the next rewrite keeps that very
  // file aside. Changed only with the index lock held.
  base::Guarded<std::map<std::filesystem::path, FileId>> damaged;
  // Scope folder → its index in memory, good while index.json and the journal keep their
  // identities. Changed, and its lists used, only with the index lock held.
  base::Guarded<std::map<std::filesystem::path, ScopeIndex>> scopes;
  base::Guarded<std::vector<WriteLease>> leases;  // the open leases, oldest first
  std::atomic<std::uint64_t> lease_counter{0};
  // One rewind or undo at a time per store; guards no data of its own.
  std::mutex rewind_mutex;
};

// Oldest first, equal times in their order, as a stable sort would leave them; the first
// `ordered` entries are known to be in order already, so a list ordered but for a short tail
// costs about that tail.
void order_by_time(Entries& entries, std::size_t ordered = 0);

// Whether the list (`count` entries summed up by `summary`) is past the store's bounds at `now`.
bool needs_collection(std::size_t count, const Summary& summary, std::uint64_t now);
// The collection at `now` applied to `entries` in place: the entries it removes, in the order it
// drops them; `summary` becomes that of what remains (oldest first). Nothing when within bounds.
std::vector<FileHistoryEntry> collect_in(Entries& entries, Summary& summary, std::uint64_t now);

// The entries with their summary, taken out as take_entries does when `take` says so for their
// count and summary; nothing is taken otherwise. Call with IndexLock held.
std::optional<std::pair<Entries, Summary>> take_entries_if(
    const Store& store, const std::filesystem::path& scope_folder,
    const std::function<bool(std::size_t count, const Summary& summary)>& take);

// The entries of the folder's index, answered from memory while its files are unchanged; never
// null. Call with IndexLock held; the list is good until the next change there.
std::shared_ptr<const Entries> load_index(const Store& store, const std::filesystem::path& scope_folder);
// The same entries for changing: the copy in memory is given up until the change is put in force.
Entries take_entries(const Store& store, const std::filesystem::path& scope_folder);
// The same entries for changing, as a list: the copy in memory is given up rather than copied.
std::vector<FileHistoryEntry> take_index(const Store& store, const std::filesystem::path& scope_folder);
// Puts the collection's result in force: `kept` (oldest first, summed up by `summary`) is what
// remains once the entries named in `dropped` are gone. Journaled where appends are, else
// index.json is rewritten. Call with IndexLock held.
[[nodiscard]] base::Status replace_after_collection(const Store& store, const std::filesystem::path& scope_folder,
                                                    Entries kept, Summary summary,
                                                    const std::vector<std::string>& dropped);

}  // namespace file_history::internal
