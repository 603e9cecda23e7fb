#pragma once
// The file-history store: per workspace scope an index of every change the assistant made to a
// file or folder (index.json) and the saved copies (blobs/) of what was there before. This header
// holds the records, the store's primitives, listing, clearing and garbage collection; the
// captures are in captures.h, write leases and after-states in leases.h, restores and rewinds in
// restore.h.
//
// index.json is the whole index as of its last fold; the appends and collections since then are
// lines of index.journal beside it (internal/store_parts.h), each in the file before its call
// returns, so a crash loses none of them. Folds happen past a size, at exit and whenever the
// whole list is rewritten anyway.
//
// The store is private: its folders are 0700 and the index 0600, since blobs are copies of the
// user's files.
//
// Each application owns one Store (init registers it in the app's managed state); two
// applications in one process share nothing of it.
//
// Thread-safety: every index read-modify-write of both scopes of a store runs under the store's
// one lock, which is not re-entrant: read_index and write_index take no lock and must be called
// with it held (IndexLock); every other operation here takes it itself and must be called
// without it.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "workspace_core/scope.h"

namespace framework {
class App;
}

namespace file_history {

namespace internal {
struct StoreParts;
}

// One application's store: its root folder (none when no place could be made, and then every
// capture fails and every listing is empty), the application its events go to, and the locks,
// counters and write leases of its indexes.
class Store {
 public:
  Store(framework::App* app, std::optional<std::filesystem::path> root);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  framework::App* app() const { return app_; }
  const std::optional<std::filesystem::path>& root() const { return root_; }
  internal::StoreParts& parts() const { return *parts_; }

 private:
  framework::App* app_;
  std::optional<std::filesystem::path> root_;
  std::unique_ptr<internal::StoreParts> parts_;
};

enum class HistoryKind : std::uint8_t { Backup, Trash };

// "backup" / "trash".
std::string_view kind_name(HistoryKind kind);

struct EntryAttribution {
  std::string conversation_id;
  std::optional<std::string> turn_id;
  bool operator==(const EntryAttribution&) const = default;
};

struct FileHistoryEntry {
  std::string id;
  HistoryKind kind = HistoryKind::Backup;
  std::string path;
  std::string name;
  std::string operation;
  std::uint64_t at_ms = 0;
  std::optional<EntryAttribution> attribution;
  bool is_dir = false;
  std::uint64_t size = 0;
  bool existed_before = false;
  std::optional<std::string> moved_from;
  std::optional<std::string> blob;
  std::optional<std::string> note;
  std::optional<std::string> after_sha256;
  std::optional<std::string> undo_group;
  // The permission bits of the file that `blob` copies, as they were, for the restore: the blob
  // itself is the user's alone. Kept in the index only; an entry written without it lets its
  // blob's own bits stand for them.
  std::optional<std::uint32_t> mode;
};

// A single file larger than this is not copied before a write; a deleted tree larger than this
// that cannot be renamed into the store is deleted for good.
inline constexpr std::uint64_t kBackupLimit = 104'857'600;

// Registers the app's store once (later calls change nothing) and starts the start-up collection.
void init(framework::App& app);

// The scope's folder of the store; nullopt when the store has no root.
std::optional<std::filesystem::path> scope_folder(const Store& store, workspace_core::Scope scope);

// Holds the store's index lock for its lifetime.
class IndexLock {
 public:
  explicit IndexLock(const Store& store);
  IndexLock(const IndexLock&) = delete;
  IndexLock& operator=(const IndexLock&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
};

// The entries in index order, the journal's included; empty when index.json is missing or
// unreadable (the latter with a "file-history: Index nicht lesbar" line). Call with IndexLock
// held.
std::vector<FileHistoryEntry> read_index(const Store& store, const std::filesystem::path& scope_folder);
// Writes the whole list to index.json and ends the journal. Call with IndexLock held. An index
// found unreadable is kept as index.json.damaged first. The list is kept as the store's copy in
// memory.
[[nodiscard]] base::Status write_index(const Store& store, const std::filesystem::path& scope_folder,
                                       std::vector<FileHistoryEntry> entries);

// Stores the entry (with this thread's undo group, if a rewind runs on it), runs the collection
// and sends the change event; the id, or nullopt when nothing was stored.
std::optional<std::string> append_entry(const Store& store, workspace_core::Scope scope, FileHistoryEntry entry);
// Folds each scope's journal into its index.json. Call without IndexLock.
void fold_journals(const Store& store);
[[nodiscard]] base::Status remove_entry(const Store& store, const std::filesystem::path& scope_folder,
                                        std::string_view id);
// Errors are ignored.
void remove_blob(const std::filesystem::path& scope_folder, const FileHistoryEntry& entry);
// nullopt unless the name is 1–128 ASCII digits and '-', so no text can reach outside blobs/.
std::optional<std::filesystem::path> blob_path(const std::filesystem::path& scope_folder, std::string_view name);
void emit_changed(const Store& store, workspace_core::Scope scope);
// Replaces `name` in the folder descriptor `folder` in one rename; the new file gets `mode`
// (set-id bits are dropped).
[[nodiscard]] base::Status atomic_write_at(int folder, const std::string& name, std::string_view bytes, mode_t mode);

// "{ms}-{pid}-{counter}": entry ids, blob names and undo groups.
std::string next_id(const Store& store);
// Milliseconds since the epoch on base::clock(); 0 before the epoch.
std::uint64_t now_ms();

// The compact index form of one entry and of a list (all 15 keys, in order, nulls included).
// The entries as the commands answer them: the record's fifteen keys.
std::string entry_json(const FileHistoryEntry& entry);
std::string entries_json(const std::vector<FileHistoryEntry>& entries);
// Strict reading of the index form; the error names the line and column.
[[nodiscard]] base::Result<std::vector<FileHistoryEntry>> parse_index(std::string_view text);

// Keeps the scope within 30 days, 1 GiB of blobs and 5000 entries (never below one entry).
// Call without IndexLock.
void collect_garbage(const Store& store, workspace_core::Scope scope);

struct ListFilter {
  std::optional<std::string> path;
  std::optional<HistoryKind> kind;
  std::uint64_t limit = 200;
};
// Newest first; empty when the store has no root.
std::vector<FileHistoryEntry> list_entries(const Store& store, workspace_core::Scope scope, const ListFilter& filter);
// Removes every entry (of `kind`, when given) with its blob; the count removed.
[[nodiscard]] base::Result<std::uint64_t> clear_entries(const Store& store, workspace_core::Scope scope,
                                                        std::optional<HistoryKind> kind);

// Sets the calling thread's undo group for its lifetime; appends on this thread carry it. Per
// thread, not per store: a rewind makes its captures on its own thread, others' go on theirs.
class UndoGroupScope {
 public:
  explicit UndoGroupScope(std::string group);
  ~UndoGroupScope();
  UndoGroupScope(const UndoGroupScope&) = delete;
  UndoGroupScope& operator=(const UndoGroupScope&) = delete;
};
const std::optional<std::string>& active_undo_group();

}  // namespace file_history
