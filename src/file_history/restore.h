#pragma once
// Restoring single history entries, and rewinding whole agent turns path by path (with an undo
// for every rewind). Paths stored in entries are resolved for writing again, so a restore never
// writes where the assistant may not write now, and every change is made beneath the target's
// folder opened confined, so a link swapped in on the way since is refused, not followed.
//
// Thread-safety: runs on blocking-pool threads. Each index read-modify-write takes the index
// lock for its own duration only; one rewind or undo runs at a time per store.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "file_history/file_history.h"
#include "workspace_access/access_state.h"

namespace file_history {

struct FileHistoryRestoreResult {
  std::string path;
  std::string name;
  bool removed = false;
  std::optional<std::string> undo_entry_id;
};
std::string restore_result_json(const FileHistoryRestoreResult& r);

// The first entry with exactly that id, else "Der Eintrag wurde nicht gefunden.".
[[nodiscard]] base::Result<FileHistoryEntry> find_entry(const Store& store, const std::filesystem::path& scope_folder,
                                                        std::string_view id);
[[nodiscard]] base::Result<FileHistoryRestoreResult> restore_backup_entry(const Store& store,
                                                                          const std::filesystem::path& scope_folder,
                                                                          workspace_core::Scope scope,
                                                                          const workspace_access::ScopedRoots& roots,
                                                                          const FileHistoryEntry& entry);
[[nodiscard]] base::Result<FileHistoryRestoreResult> restore_trashed_entry(const Store& store,
                                                                           const std::filesystem::path& scope_folder,
                                                                           workspace_core::Scope scope,
                                                                           const workspace_access::ScopedRoots& roots,
                                                                           const FileHistoryEntry& entry);
// Backs up `name` in the folder descriptor `parent` before a restore overwrites it.
[[nodiscard]] base::Result<std::optional<std::string>> capture_before_restore(const Store& store,
                                                                              workspace_core::Scope scope, int parent,
                                                                              const std::string& name,
                                                                              const std::filesystem::path& path);

enum class RewindAction : std::uint8_t { Restore, Delete, Recreate, MoveBack };
enum class RewindConflict : std::uint8_t { ChangedAfterAgent, OutsideScope, NoBackup };

struct PlannedRestore {
  FileHistoryEntry entry;
  std::optional<FileHistoryEntry> edit_after_move;
  RewindAction action = RewindAction::Restore;
  std::optional<RewindConflict> conflict;
};

struct RewindFile {
  std::string path;
  std::string name;
  RewindAction action = RewindAction::Restore;
  std::optional<RewindConflict> conflict;
  bool restored = false;
  std::optional<std::string> error;
};

struct RewindPlan {
  std::vector<RewindFile> files;
  std::optional<std::string> undo_group;
};
std::string rewind_plan_json(const RewindPlan& plan);

// Carries out one planned step (its conflict is the caller's business); call it with the
// rewind's undo group set on this thread.
[[nodiscard]] base::Status run_planned_restore(const Store& store, const std::filesystem::path& scope_folder,
                                               workspace_core::Scope scope, const workspace_access::ScopedRoots& roots,
                                               const PlannedRestore& step);

using Selection = std::function<bool(const FileHistoryEntry&)>;
// Plans one step per selected path and, unless a dry run, carries the plan out under a new
// undo group. Without a force set every changedAfterAgent step is carried out (an undo).
[[nodiscard]] base::Result<RewindPlan> rewind_where(const Store& store, workspace_core::Scope scope,
                                                    const workspace_access::ScopedRoots& roots, const Selection& select,
                                                    bool dry_run, std::optional<std::set<std::string>> force);

// The rewind's selection: attribution with one of the conversations and a turn id among the turns.
Selection turns_selection(std::set<std::string> conversation_ids, std::set<std::string> turn_ids);
Selection undo_group_selection(std::string group);

namespace testing {
// Runs `step` right after a restore resolved its target, before anything is opened (empty: none).
void after_target_resolved(std::function<void()> step);
}  // namespace testing

}  // namespace file_history
