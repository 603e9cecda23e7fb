#pragma once
// The file-history store: per workspace scope an index of every change the assistant made to a
// file or folder (index.json) and the saved copies (blobs/) of what was there before. This header
// holds the records, the store's primitives, listing, clearing and garbage collection; the
// captures are in captures.h, write leases and after-states in leases.h, restores and rewinds in
// restore.h.
//
// The store is private: its folders are 0700 and the index 0600, since blobs are copies of the
// user's files.
//
// Thread-safety: every index read-modify-write of both scopes runs under one process-wide lock
// that is not re-entrant: read_index and write_index take no lock and must be called with it
// held (IndexLock); every other operation here takes it itself and must be called without it.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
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
};

// A single file larger than this is not copied before a write; a deleted tree larger than this
// that cannot be renamed into the store is deleted for good.
inline constexpr std::uint64_t kBackupLimit = 104'857'600;

// Sets the store up once (later calls change nothing) and starts the start-up collection.
void init(framework::App& app);

// The scope's folder of the store; nullopt while there is no store.
std::optional<std::filesystem::path> scope_folder(zorivu::Scope scope);
bool store_ready();

// Holds the index lock for its lifetime.
class IndexLock {
 public:
  IndexLock();
  IndexLock(const IndexLock&) = delete;
  IndexLock& operator=(const IndexLock&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
};

// The entries in index order; empty when the file is missing or unreadable (the latter with a
// "file-history: Index nicht lesbar" line). Call with IndexLock held.
std::vector<FileHistoryEntry> read_index(const std::filesystem::path& scope_folder);
// Call with IndexLock held. An index found unreadable is kept as index.json.damaged first.
[[nodiscard]] base::Status write_index(const std::filesystem::path& scope_folder,
                                       const std::vector<FileHistoryEntry>& entries);

// Stores the entry (with this thread's undo group, if a rewind runs on it), runs the collection
// and sends the change event; the id, or nullopt when nothing was stored.
std::optional<std::string> append_entry(zorivu::Scope scope, FileHistoryEntry entry);
[[nodiscard]] base::Status remove_entry(const std::filesystem::path& scope_folder, std::string_view id);
// Errors are ignored.
void remove_blob(const std::filesystem::path& scope_folder, const FileHistoryEntry& entry);
// nullopt unless the name is 1–128 ASCII digits and '-', so no text can reach outside blobs/.
std::optional<std::filesystem::path> blob_path(const std::filesystem::path& scope_folder, std::string_view name);
void emit_changed(zorivu::Scope scope);
// Replaces `name` in the folder descriptor `folder` in one rename; the new file gets `mode`
// (set-id bits are dropped).
[[nodiscard]] base::Status atomic_write_at(int folder, const std::string& name, std::string_view bytes, mode_t mode);

// "{ms}-{pid}-{counter}": entry ids, blob names and undo groups.
std::string next_id();
// Milliseconds since the epoch on base::clock(); 0 before the epoch.
std::uint64_t now_ms();
// The next value of the process-wide counter shared by ids and temporary names.
std::uint64_t next_counter();

// The compact index form of one entry and of a list (all 15 keys, in order, nulls included).
std::string entry_json(const FileHistoryEntry& entry);
std::string entries_json(const std::vector<FileHistoryEntry>& entries);
// Strict reading of the index form; the error names the line and column.
[[nodiscard]] base::Result<std::vector<FileHistoryEntry>> parse_index(std::string_view text);

// Keeps the scope within 30 days, 1 GiB of blobs and 5000 entries (never below one entry).
// Call without IndexLock.
void collect_garbage(zorivu::Scope scope);

struct ListFilter {
  std::optional<std::string> path;
  std::optional<HistoryKind> kind;
  std::uint64_t limit = 200;
};
// Newest first; empty without a store.
std::vector<FileHistoryEntry> list_entries(zorivu::Scope scope, const ListFilter& filter);
// Removes every entry (of `kind`, when given) with its blob; the count removed.
[[nodiscard]] base::Result<std::uint64_t> clear_entries(zorivu::Scope scope, std::optional<HistoryKind> kind);

// Sets the calling thread's undo group for its lifetime; appends on this thread carry it.
class UndoGroupScope {
 public:
  explicit UndoGroupScope(std::string group);
  ~UndoGroupScope();
  UndoGroupScope(const UndoGroupScope&) = delete;
  UndoGroupScope& operator=(const UndoGroupScope&) = delete;
};
const std::optional<std::string>& active_undo_group();

namespace testing {
// Puts a store at `root` in place (replacing any) with `app` for events, or none at all.
void set_store(framework::App* app, std::optional<std::filesystem::path> root);
}  // namespace testing

}  // namespace file_history
