// Adapters of the file-history commands.
#include <set>

#include <nlohmann/json.hpp>

#include "base/json_arguments.h"
#include "framework/app.h"
#include "framework/managed_state.h"
#include "framework/run_blocking.h"
#include "framework/typed_args.h"
#include "file_history/file_history.h"
#include "file_history/leases.h"
#include "file_history/restore.h"
#include "ipc/file_history.h"
#include "workspace_access/access_state.h"
#include "workspace_core/scope.h"

namespace ipc {
namespace {

// The history kind the call names: none (every kind), "backup" or "trash".
std::optional<file_history::HistoryKind> kind_of(const std::optional<std::string>& name) {
  // Only the exact text "trash" selects the trash; each other name, "Trash" included, selects the
  // backups.
  if (!name) return std::nullopt;
  return *name == "trash" ? file_history::HistoryKind::Trash : file_history::HistoryKind::Backup;
}

// The answer when no history folder can be had for the scope of the call.
constexpr std::string_view kUnavailable = "Der Verlauf ist nicht verfügbar.";

// Chooses the restoring function inside the shared `restore`; the two commands differ in nothing
// else.
enum class Which { Backup, Trash };

// Shared by both restore commands. The parameters are taken by value because this is a coroutine:
// they must live in its frame across the co_await, after the calling command has returned.
framework::Task restore(framework::IpcInvocation inv, workspace_core::Scope scope, std::string id, Which which) {
  // No answer is sent on these early returns, since managed_state has already answered the call
  // when it gives null.
  auto* state = framework::managed_state<workspace_access::ZorivuState>(inv);
  if (!state) co_return;
  const auto* store = framework::managed_state<file_history::Store>(inv, "store");
  if (!store) co_return;
  // The roots are worked out here, before the switch to the blocking pool, and moved along as a
  // value. The store is only pointed to, so it has to outlive the body.
  auto body = [store, roots = state->scoped(scope), scope, id = std::move(id), which]() -> base::Result<std::string> {
    auto folder = file_history::scope_folder(*store, scope);
    if (!folder) return base::fail(std::string(kUnavailable));
    // The id is looked up in the folder of this scope, so the entry is found first and then
    // restored by the kind the command stands for.
    ASSIGN_OR_RETURN(auto entry, file_history::find_entry(*store, *folder, id));
    auto done = which == Which::Backup ? file_history::restore_backup_entry(*store, *folder, scope, roots, entry)
                                       : file_history::restore_trashed_entry(*store, *folder, scope, roots, entry);
    if (!done) return base::fail(done.error());
    return file_history::restore_result_json(*done);
  };
  auto answer = co_await framework::run_blocking<std::string>(std::move(body));
  if (!answer) co_return inv.resolver.reject(answer.error());
  inv.resolver.resolve_json(*std::move(answer));
}

// Shared by the rewind of turns and its undo, which differ in the selection and in `force`. A dry
// run takes the same path and answers with a plan of the same form. `force` keeps nullopt apart
// from an empty set, and both reach rewind_where as they are.
framework::Task rewind(framework::IpcInvocation inv, workspace_core::Scope scope, file_history::Selection select,
                       bool dry_run, std::optional<std::set<std::string>> force) {
  auto* state = framework::managed_state<workspace_access::ZorivuState>(inv);
  if (!state) co_return;
  const auto* store = framework::managed_state<file_history::Store>(inv, "store");
  if (!store) co_return;
  auto body = [store, roots = state->scoped(scope), scope, select = std::move(select), dry_run,
               force = std::move(force)]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto plan, file_history::rewind_where(*store, scope, roots, select, dry_run, force));
    return file_history::rewind_plan_json(plan);
  };
  auto answer = co_await framework::run_blocking<std::string>(std::move(body));
  if (!answer) co_return inv.resolver.reject(answer.error());
  inv.resolver.resolve_json(*std::move(answer));
}

}  // namespace

framework::Task file_history_list(framework::IpcInvocation inv, args::FileHistoryList args) {
  file_history::ListFilter filter;
  filter.path = std::move(args.path);
  filter.kind = kind_of(args.kind);
  // 200 entries unless the call names its own limit.
  filter.limit = args.limit.value_or(200);
  const auto* store = framework::managed_state<file_history::Store>(inv, "store");
  if (!store) co_return;
  auto body = [store, scope = args.scope, filter = std::move(filter)]() -> base::Result<std::string> {
    // Listing reports no error of its own here, so a failure seen after the co_await comes from
    // running the body.
    return file_history::entries_json(file_history::list_entries(*store, scope, filter));
  };
  auto answer = co_await framework::run_blocking<std::string>(std::move(body));
  if (!answer) co_return inv.resolver.reject(answer.error());
  inv.resolver.resolve_json(*std::move(answer));
}

framework::Task file_history_clear(framework::IpcInvocation inv, args::FileHistoryClear args) {
  const auto* store = framework::managed_state<file_history::Store>(inv, "store");
  if (!store) co_return;
  // Without a kind, nullopt is passed on and the clearing is not narrowed to backups or trash.
  auto body = [store, scope = args.scope, kind = kind_of(args.kind)]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto count, file_history::clear_entries(*store, scope, kind));
    // A bare decimal number is already valid JSON, so the count goes to resolve_json as it is.
    return std::to_string(count);
  };
  auto answer = co_await framework::run_blocking<std::string>(std::move(body));
  if (!answer) co_return inv.resolver.reject(answer.error());
  inv.resolver.resolve_json(*std::move(answer));
}

// An ordinary function, not a coroutine: it answers before it returns, so it can take the
// invocation by reference. The number it answers is the lease the caller gives to
// file_history_end_write when the turn is over.
void file_history_begin_write(framework::IpcInvocation&& inv, args::FileHistoryBeginWrite args) {
  const auto* store = framework::managed_state<file_history::Store>(inv, "store");
  if (!store) return;
  auto number = file_history::file_history_begin_write(*store, args.scope, std::move(args.conversation_id),
                                                       std::move(args.turn_id));
  inv.resolver.resolve_json(std::to_string(number));
}

framework::Task file_history_end_write(framework::IpcInvocation inv, args::FileHistoryEndWrite args) {
  const auto* store = framework::managed_state<file_history::Store>(inv, "store");
  if (!store) co_return;
  // Taken before the switch to the pool. If there is no such lease, the call is answered with null
  // and not with an error, and nothing is recorded.
  auto lease = file_history::take_lease(*store, args.lease);
  if (!lease) co_return inv.resolver.resolve_null();
  auto body = [store, lease = *std::move(lease)]() -> base::Result<bool> {
    // The scope, the ids and the opening time come from the lease, not from the call that ends it,
    // so the states are recorded for the turn that opened it.
    file_history::record_after_states(*store, lease.scope, {lease.conversation_id, lease.turn_id}, lease.opened_at_ms);
    return true;
  };
  // A failed recording is dropped: the turn has ended either way.
  (void)co_await framework::run_blocking<bool>(std::move(body));
  inv.resolver.resolve_null();
}

framework::Task file_history_restore(framework::IpcInvocation inv, args::FileHistoryRestore args) {
  return restore(std::move(inv), args.scope, std::move(args.id), Which::Backup);
}

framework::Task file_history_restore_trashed(framework::IpcInvocation inv, args::FileHistoryRestoreTrashed args) {
  return restore(std::move(inv), args.scope, std::move(args.id), Which::Trash);
}

framework::Task file_history_rewind(framework::IpcInvocation inv, args::FileHistoryRewind args) {
  // The sets drop repeated ids: ["a", "a"] selects the same as ["a"].
  std::set<std::string> conversation_set(args.conversation_ids.begin(), args.conversation_ids.end());
  std::set<std::string> turn_set(args.turn_ids.begin(), args.turn_ids.end());
  // With no conversation or no turn nothing can match, so the empty plan is answered at once,
  // before the state or the store is looked up.
  if (conversation_set.empty() || turn_set.empty())
    co_return inv.resolver.resolve_json("{\"files\":[],\"undoGroup\":null}");
  std::set<std::string> force;
  // Without force_paths the set stays empty but is still passed on as a set, unlike in the undo,
  // which passes nullopt.
  if (args.force_paths) force.insert(args.force_paths->begin(), args.force_paths->end());
  auto select = file_history::turns_selection(std::move(conversation_set), std::move(turn_set));
  co_await rewind(std::move(inv), args.scope, std::move(select), args.dry_run, std::move(force));
}

// An undo is a rewind whose selection is one undo group. It is never a dry run and names no paths
// to force.
framework::Task file_history_undo_rewind(framework::IpcInvocation inv, args::FileHistoryUndoRewind args) {
  co_await rewind(std::move(inv), args.scope, file_history::undo_group_selection(std::move(args.undo_group)), false,
                  std::nullopt);
}

}  // namespace ipc
