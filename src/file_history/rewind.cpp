// Planned restores, undo groups and rewinding chosen agent turns.
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "file_history/captures.h"
#include "file_history/internal/store_parts.h"
#include "file_history/leases.h"
#include "file_history/restore.h"
#include "framework/ipc.h"
#include "workspace_access/path_resolution.h"

namespace file_history {
namespace fs = std::filesystem;

namespace {

std::string_view action_name(RewindAction a) {
  switch (a) {
    case RewindAction::Restore: return "restore";
    case RewindAction::Delete: return "delete";
    case RewindAction::Recreate: return "recreate";
    case RewindAction::MoveBack: return "moveBack";
  }
  // Reached only by a value outside the enumerators. Leaving default out of the switch lets
  // compilers warn when a new action gets no name. The names go into the JSON, so changing one
  // changes what its readers see.
  return "restore";
}

std::string_view conflict_name(RewindConflict c) {
  switch (c) {
    case RewindConflict::ChangedAfterAgent: return "changedAfterAgent";
    case RewindConflict::OutsideScope: return "outsideScope";
    case RewindConflict::NoBackup: return "noBackup";
  }
  return "changedAfterAgent";
}

// Counts every lstat failure as free, while a dangling link still occupies its place.
bool free_at(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) != 0;
}

// The order decides: a trash entry is recreated whatever its other fields say, and a move comes
// before existed_before. A backup entry with neither moved_from nor existed_before stands for a
// file that was newly made, so rewinding deletes it.
RewindAction action_of(const FileHistoryEntry& e) {
  if (e.kind == HistoryKind::Trash) return RewindAction::Recreate;
  if (e.moved_from) return RewindAction::MoveBack;
  if (e.existed_before) return RewindAction::Restore;
  return RewindAction::Delete;
}

// Both positions index the entry list read by rewind_where and mean nothing for another read.
// latest covers unselected entries too, which is how a later change by someone else is noticed.
struct PathInfo {
  std::size_t latest = 0;                   // index position of the latest entry of the path
  std::optional<std::size_t> first_chosen;  // … of the first selected one
};

// Needs first_chosen to be set. The order matters because only ChangedAfterAgent can be forced:
// the conflicts that can't be overridden are looked for first, so they are not hidden behind one
// that can.
std::optional<RewindConflict> conflict_of(const workspace_access::ScopedRoots& roots,
                                          const std::vector<FileHistoryEntry>& all, const std::vector<bool>& selected,
                                          const PathInfo& info) {
  const auto& entry = all[*info.first_chosen];
  if (!workspace_access::resolve_for_write(roots, entry.path)) return RewindConflict::OutsideScope;
  if (entry.moved_from && !workspace_access::resolve_for_write(roots, *entry.moved_from))
    return RewindConflict::OutsideScope;
  if (!entry.blob && entry.existed_before) return RewindConflict::NoBackup;
  // The newest entry of the path lies outside the selection. With a chosen entry at 10 and an
  // unchosen one at 20, the change at 20 would be lost.
  if (!selected[info.latest]) return RewindConflict::ChangedAfterAgent;
  const auto& latest = all[info.latest];
  // Without a recorded after-state there is nothing to compare the disk with, so no conflict is
  // reported.
  if (!latest.after_sha256) return std::nullopt;
  if (path_state(fs::path(entry.path)) == *latest.after_sha256) return std::nullopt;
  return RewindConflict::ChangedAfterAgent;
}

// Looks at the next selected entry of the same path after the move. If it is a plain edit, its
// backup holds the content from before that edit, which moving the file back does not bring back.
// Anything else, such as a trash entry or another move, gives none; the search does not go past
// it.
std::optional<FileHistoryEntry> edit_after_move(const std::vector<FileHistoryEntry>& all,
                                                const std::vector<bool>& selected, std::size_t at) {
  for (std::size_t i = at + 1; i < all.size(); ++i) {
    if (all[i].path != all[at].path || !selected[i]) continue;
    const auto& e = all[i];
    if (e.kind == HistoryKind::Backup && e.existed_before && !e.moved_from) return e;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::string rewind_plan_json(const RewindPlan& plan) {
  std::string out = "{\"files\":[";
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    const auto& f = plan.files[i];
    if (i) out += ',';
    out += "{\"path\":" + framework::json_string(f.path) + ",\"name\":" + framework::json_string(f.name) +
           ",\"action\":\"" + std::string(action_name(f.action)) + "\",\"conflict\":" +
           (f.conflict ? "\"" + std::string(conflict_name(*f.conflict)) + "\"" : std::string("null")) +
           ",\"restored\":" + (f.restored ? "true" : "false") +
           ",\"error\":" + (f.error ? framework::json_string(*f.error) : std::string("null")) + "}";
  }
  out += "],\"undoGroup\":" + (plan.undo_group ? framework::json_string(*plan.undo_group) : std::string("null")) + "}";
  return out;
}

base::Status run_planned_restore(const Store& store, const fs::path& folder, workspace_core::Scope scope,
                                 const workspace_access::ScopedRoots& roots, const PlannedRestore& step) {
  switch (step.action) {
    case RewindAction::Restore: {
      TRY(restore_backup_entry(store, folder, scope, roots, step.entry));
      return {};
    }
    case RewindAction::Delete: {
      ASSIGN_OR_RETURN(fs::path target, workspace_access::resolve_for_write(roots, step.entry.path));
      // A file that is already gone counts as done; restore_backup_entry would report it as an
      // error.
      if (free_at(target)) return {};
      TRY(restore_backup_entry(store, folder, scope, roots, step.entry));
      return {};
    }
    case RewindAction::Recreate: {
      ASSIGN_OR_RETURN(fs::path target, workspace_access::resolve_for_write(roots, step.entry.path));
      // Must be asked before the restore, which fills the place.
      const bool was_free = free_at(target);
      TRY(restore_trashed_entry(store, folder, scope, roots, step.entry));
      // An occupied place needs no extra record, since restore_trashed_entry has already captured
      // what was there. If the record can't be appended, the step still succeeds, because the item
      // is back.
      if (was_free) {
        // Records the item as newly made, so undoing the rewind removes it again.
        FileHistoryEntry made;
        made.id = next_id(store);
        made.kind = HistoryKind::Backup;
        made.path = path_text(target);
        made.name = leaf_name(target);
        made.operation = "restore";
        made.at_ms = now_ms();
        made.is_dir = step.entry.is_dir;
        (void)append_entry(store, scope, std::move(made));
      }
      return {};
    }
    case RewindAction::MoveBack: {
      // Resolved before the move, as capture_move needs the path that the file is about to leave.
      // Its result is ignored, so a missing record does not fail the step.
      ASSIGN_OR_RETURN(fs::path placed, workspace_access::resolve_for_write(roots, step.entry.path));
      ASSIGN_OR_RETURN(auto back, restore_backup_entry(store, folder, scope, roots, step.entry));
      (void)capture_move(store, scope, placed, fs::path(back.path), "restore");
      if (step.edit_after_move) {
        // The edit was recorded under the place the file has just left, so a copy is pointed at
        // the former path. For a.txt moved to b.txt and then edited, the backup goes into a.txt;
        // with the path unchanged it would create b.txt again.
        FileHistoryEntry edit = *step.edit_after_move;
        edit.path = back.path;
        edit.name = back.name;
        TRY(restore_backup_entry(store, folder, scope, roots, edit));
      }
      return {};
    }
  }
  return {};
}

// Entries without attribution or without a turn id never match, and an empty set on either side
// selects nothing. The closure owns both sets, so it can outlive the caller's.
Selection turns_selection(std::set<std::string> conversation_ids, std::set<std::string> turn_ids) {
  return [conv = std::move(conversation_ids), turns = std::move(turn_ids)](const FileHistoryEntry& e) {
    return e.attribution && conv.contains(e.attribution->conversation_id) && e.attribution->turn_id &&
           turns.contains(*e.attribution->turn_id);
  };
}

Selection undo_group_selection(std::string group) {
  return [group = std::move(group)](const FileHistoryEntry& e) { return e.undo_group && *e.undo_group == group; };
}

base::Result<RewindPlan> rewind_where(const Store& store, workspace_core::Scope scope,
                                      const workspace_access::ScopedRoots& roots, const Selection& select, bool dry_run,
                                      std::optional<std::set<std::string>> force) {
  auto folder = scope_folder(store, scope);
  if (!folder) return base::fail("Der Verlauf ist nicht verfügbar.");
  // Held until return, for a dry run too, so no other rewind changes files between planning and
  // running. The index lock below covers only the read, because the steps take it again
  // themselves.
  std::lock_guard rewinding(store.parts().rewind_mutex);
  std::vector<FileHistoryEntry> all;
  {
    IndexLock lock(store);
    all = read_index(store, *folder);
  }
  std::vector<bool> selected(all.size());
  std::unordered_map<std::string, PathInfo> paths;
  std::vector<std::string> order;  // paths with a selected entry, first seen first
  for (std::size_t i = 0; i < all.size(); ++i) {
    selected[i] = select(all[i]);
    auto [it, fresh] = paths.try_emplace(all[i].path, PathInfo{i, std::nullopt});
    auto& info = it->second;
    // Ties on time go to the later position for latest and to the earlier one for first_chosen.
    // Three selected entries of one path at 100, 100 and 90 give latest = 1 and first_chosen = 2.
    if (!fresh && all[i].at_ms >= all[info.latest].at_ms) info.latest = i;
    if (selected[i]) {
      // Must run before first_chosen is set, so each path enters the order once.
      if (!info.first_chosen) order.push_back(all[i].path);
      if (!info.first_chosen || all[i].at_ms < all[*info.first_chosen].at_ms) info.first_chosen = i;
    }
  }
  std::vector<PlannedRestore> plan;
  for (const auto& path : order) {
    const auto& info = paths[path];
    PlannedRestore step;
    // The earliest chosen entry leads straight to the state before all chosen changes of the path,
    // so the later ones need no step of their own.
    step.entry = all[*info.first_chosen];
    step.action = action_of(step.entry);
    if (step.action == RewindAction::MoveBack)
      step.edit_after_move = edit_after_move(all, selected, *info.first_chosen);
    step.conflict = conflict_of(roots, all, selected, info);
    // conflict_of looks at the move entry alone. When it finds nothing, a later edit without a
    // backup is caught here, before the file is moved back with the edited content still in it.
    if (!step.conflict && step.action == RewindAction::MoveBack && step.edit_after_move &&
        !step.edit_after_move->blob) {
      step.conflict = RewindConflict::NoBackup;
    }
    plan.push_back(std::move(step));
  }
  // Newest first, so later changes make way for earlier ones. If a.txt moved to b.txt at 100 and a
  // new a.txt was made at 200, the new file goes first and the move back finds its place free.
  std::stable_sort(plan.begin(), plan.end(), [](const PlannedRestore& a, const PlannedRestore& b) {
    if (a.entry.at_ms != b.entry.at_ms) return a.entry.at_ms > b.entry.at_ms;
    return a.entry.path < b.entry.path;
  });
  RewindPlan answer;
  auto record_of = [](const PlannedRestore& step) {
    return RewindFile{step.entry.path, step.entry.name, step.action, step.conflict, false, std::nullopt};
  };
  if (dry_run) {
    for (const auto& step : plan) answer.files.push_back(record_of(step));
    return answer;
  }
  // No set at all forces every planned path, while an empty set forces none. Even then, steps with
  // OutsideScope or NoBackup are not run.
  if (!force) {
    force.emplace();
    for (const auto& step : plan) force->insert(step.entry.path);
  }
  const std::string group = next_id(store);
  {
    UndoGroupScope grouped(group);
    for (const auto& step : plan) {
      RewindFile file = record_of(step);
      const bool run =
          !step.conflict || (*step.conflict == RewindConflict::ChangedAfterAgent && force->contains(step.entry.path));
      // A failed step puts its error on its own file and the remaining steps still run. A skipped
      // step keeps its conflict, with restored false and no error.
      if (run) {
        auto done = run_planned_restore(store, *folder, scope, roots, step);
        file.restored = done.has_value();
        if (!done) file.error = done.error();
      }
      answer.files.push_back(std::move(file));
    }
  }
  // Runs after the last step, when the files have their final content; conflict_of compares such
  // after-states with the disk when this group is undone.
  record_after_states_where(store, scope, undo_group_selection(group));
  emit_changed(store, scope);
  // The group is returned only if some step succeeded, so the caller is not offered an undo for a
  // rewind that restored nothing.
  if (std::any_of(answer.files.begin(), answer.files.end(), [](const RewindFile& f) { return f.restored; })) {
    answer.undo_group = group;
  }
  return answer;
}

}  // namespace file_history
