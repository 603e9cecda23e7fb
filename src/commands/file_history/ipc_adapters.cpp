// Adapters of the file-history commands.
#include <set>

#include "framework/app.h"
#include "framework/args.h"
#include "framework/managed_state.h"
#include "framework/run_blocking.h"
#include "file_history/file_history.h"
#include "file_history/leases.h"
#include "file_history/restore.h"
#include "ipc/file_history.h"
#include "workspace_access/access_state.h"
#include "workspace_core/scope.h"

namespace ipc {
namespace {

constexpr std::string_view kKinds[] = {"backup", "trash"};

base::Result<std::optional<file_history::HistoryKind>> read_kind(const framework::ArgReader& args) {
  ASSIGN_OR_RETURN(auto kind, args.opt_variant("kind", kKinds));
  if (!kind) return std::optional<file_history::HistoryKind>();
  return *kind == "trash" ? file_history::HistoryKind::Trash : file_history::HistoryKind::Backup;
}

constexpr std::string_view kUnavailable = "Der Verlauf ist nicht verfügbar.";

enum class Which { Backup, Trash };

framework::Task restore(framework::IpcInvocation inv, Which which) {
  framework::ArgReader args(inv);
  auto scope = workspace_core::read_scope_argument(args);
  if (!scope) co_return inv.resolver.reject(scope.error());
  auto id = args.string("id");
  if (!id) co_return inv.resolver.reject(id.error());
  auto* state = framework::managed_state<workspace_access::ZorivuState>(inv);
  if (!state) co_return;
  const auto* store = framework::managed_state<file_history::Store>(inv, "store");
  if (!store) co_return;
  auto body = [store, roots = state->scoped(*scope), scope = *scope, id = *std::move(id),
               which]() -> base::Result<std::string> {
    auto folder = file_history::scope_folder(*store, scope);
    if (!folder) return base::fail(std::string(kUnavailable));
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

framework::Task file_history_list(framework::IpcInvocation inv) {
  framework::ArgReader args(inv);
  auto scope = workspace_core::read_scope_argument(args);
  if (!scope) co_return inv.resolver.reject(scope.error());
  file_history::ListFilter filter;
  auto path = args.opt_string("path");
  if (!path) co_return inv.resolver.reject(path.error());
  filter.path = *std::move(path);
  auto kind = read_kind(args);
  if (!kind) co_return inv.resolver.reject(kind.error());
  filter.kind = *kind;
  auto limit = args.opt_u64("limit");
  if (!limit) co_return inv.resolver.reject(limit.error());
  filter.limit = limit->value_or(200);
  const auto* store = framework::managed_state<file_history::Store>(inv, "store");
  if (!store) co_return;
  auto body = [store, scope = *scope, filter = std::move(filter)]() -> base::Result<std::string> {
    return file_history::entries_json(file_history::list_entries(*store, scope, filter));
  };
  auto answer = co_await framework::run_blocking<std::string>(std::move(body));
  if (!answer) co_return inv.resolver.reject(answer.error());
  inv.resolver.resolve_json(*std::move(answer));
}

framework::Task file_history_clear(framework::IpcInvocation inv) {
  framework::ArgReader args(inv);
  auto scope = workspace_core::read_scope_argument(args);
  if (!scope) co_return inv.resolver.reject(scope.error());
  auto kind = read_kind(args);
  if (!kind) co_return inv.resolver.reject(kind.error());
  const auto* store = framework::managed_state<file_history::Store>(inv, "store");
  if (!store) co_return;
  auto body = [store, scope = *scope, kind = *kind]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto count, file_history::clear_entries(*store, scope, kind));
    return std::to_string(count);
  };
  auto answer = co_await framework::run_blocking<std::string>(std::move(body));
  if (!answer) co_return inv.resolver.reject(answer.error());
  inv.resolver.resolve_json(*std::move(answer));
}

void file_history_begin_write(framework::IpcInvocation&& inv) {
  framework::ArgReader args(inv);
  auto scope = workspace_core::read_scope_argument(args);
  if (!scope) return inv.resolver.reject(scope.error());
  auto conversation = args.string("conversationId");
  if (!conversation) return inv.resolver.reject(conversation.error());
  auto turn = args.opt_string("turnId");
  if (!turn) return inv.resolver.reject(turn.error());
  const auto* store = framework::managed_state<file_history::Store>(inv, "store");
  if (!store) return;
  auto number = file_history::file_history_begin_write(*store, *scope, *std::move(conversation), *std::move(turn));
  inv.resolver.resolve_json(std::to_string(number));
}

framework::Task file_history_end_write(framework::IpcInvocation inv) {
  framework::ArgReader args(inv);
  auto number = args.u64("lease");
  if (!number) co_return inv.resolver.reject(number.error());
  const auto* store = framework::managed_state<file_history::Store>(inv, "store");
  if (!store) co_return;
  auto lease = file_history::take_lease(*store, *number);
  if (!lease) co_return inv.resolver.resolve_null();
  auto body = [store, lease = *std::move(lease)]() -> base::Result<bool> {
    file_history::record_after_states(*store, lease.scope, {lease.conversation_id, lease.turn_id}, lease.opened_at_ms);
    return true;
  };
  // A failed recording is dropped: the turn has ended either way.
  (void)co_await framework::run_blocking<bool>(std::move(body));
  inv.resolver.resolve_null();
}

framework::Task file_history_restore(framework::IpcInvocation inv) { return restore(std::move(inv), Which::Backup); }

framework::Task file_history_restore_trashed(framework::IpcInvocation inv) {
  return restore(std::move(inv), Which::Trash);
}

framework::Task file_history_rewind(framework::IpcInvocation inv) {
  framework::ArgReader args(inv);
  auto scope = workspace_core::read_scope_argument(args);
  if (!scope) co_return inv.resolver.reject(scope.error());
  auto conversations = args.strings("conversationIds");
  if (!conversations) co_return inv.resolver.reject(conversations.error());
  auto turns = args.strings("turnIds");
  if (!turns) co_return inv.resolver.reject(turns.error());
  auto dry_run = args.boolean("dryRun");
  if (!dry_run) co_return inv.resolver.reject(dry_run.error());
  auto force_paths = args.opt_strings("forcePaths");
  if (!force_paths) co_return inv.resolver.reject(force_paths.error());
  std::set<std::string> conversation_set(conversations->begin(), conversations->end());
  std::set<std::string> turn_set(turns->begin(), turns->end());
  if (conversation_set.empty() || turn_set.empty())
    co_return inv.resolver.resolve_json("{\"files\":[],\"undoGroup\":null}");
  std::set<std::string> force;
  if (*force_paths) force.insert((*force_paths)->begin(), (*force_paths)->end());
  auto select = file_history::turns_selection(std::move(conversation_set), std::move(turn_set));
  co_await rewind(std::move(inv), *scope, std::move(select), *dry_run, std::move(force));
}

framework::Task file_history_undo_rewind(framework::IpcInvocation inv) {
  framework::ArgReader args(inv);
  auto scope = workspace_core::read_scope_argument(args);
  if (!scope) co_return inv.resolver.reject(scope.error());
  auto group = args.string("undoGroup");
  if (!group) co_return inv.resolver.reject(group.error());
  co_await rewind(std::move(inv), *scope, file_history::undo_group_selection(*std::move(group)), false, std::nullopt);
}

}  // namespace ipc
