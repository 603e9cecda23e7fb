// Adapters of the folder-sharing commands.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/component_path.h"
#include "base/utf8.h"
#include "framework/app.h"
#include "framework/managed_state.h"
#include "framework/run_blocking.h"
#include "ipc/workspace_access.h"
#include "workspace_access/confirm_share.h"
#include "workspace_access/known_roots.h"
#include "workspace_access/path_segments.h"
#include "workspace_access/sharing.h"
#include "workspace_core/hand_over.h"

namespace ipc {
namespace {

// Shares folders with a scope, lists them and withdraws them again, keeping three states in step:
// the roots of each scope, the watcher and the approvals. Commands that may wait for a dialog or
// the disk check their states first, then run a body through run_blocking and answer when it is
// done. When picking or sharing, a folder is registered as a root before its approval is recorded,
// so a failed registration leaves no approval behind. Unsharing removes the roots first, then the
// watches that no other scope needs, and finally the approvals.
struct ShareStates {
  // This and the two pointers below are borrowed. They are copied into bodies that run later, so
  // the states must outlive those calls.
  workspace_access::ZorivuState* access = nullptr;
  workspace_access::ZorivuWatcher* watcher = nullptr;
  workspace_access::ZorivuKnownRoots* known = nullptr;
};

// Stops at the first missing state, so no more than one lookup fails per call. Callers take an
// empty result as the end of the call and send nothing more themselves.
std::optional<ShareStates> share_states(framework::IpcInvocation& inv) {
  ShareStates s;
  // The single equals sign is intended: it stores the pointer and tests it for null in one step.
  if (!(s.access = framework::managed_state<workspace_access::ZorivuState>(inv, "state"))) return std::nullopt;
  if (!(s.watcher = framework::managed_state<workspace_access::ZorivuWatcher>(inv, "watcher"))) return std::nullopt;
  if (!(s.known = framework::managed_state<workspace_access::ZorivuKnownRoots>(inv, "known"))) return std::nullopt;
  return s;
}

}  // namespace

// The wait for the chooser and the share run on the blocking pool: the approval is answered
// once it is on disk. Nothing when the call was answered here.
std::optional<std::function<base::Result<std::optional<workspace_access::ZorivuFolder>>()>> pick_body(
    framework::IpcInvocation& inv, args::ZorivuPickFolder args) {
  auto states = share_states(inv);
  if (!states) return std::nullopt;
  // Everything is captured by value, because the body runs after this function has returned and
  // its reference to the invocation must not be kept.
  return [app = inv.app, start_at = std::move(args.start_at), view = states->access->scoped(args.scope),
          watcher = states->watcher,
          known = states->known]() -> base::Result<std::optional<workspace_access::ZorivuFolder>> {
    auto answer = workspace_access::pick_folder_dialog(*app, workspace_access::chooser_start(start_at));
    if (!answer) return std::unexpected(answer.error());
    using Kind = platform::dialogs::FolderAnswer::Kind;
    // Cancelling is a success without a folder, which the handler answers with null and not with a
    // rejection.
    if (answer->kind == Kind::Cancelled) return std::nullopt;
    // Must be ruled out before the value is used as a path in the next step.
    if (answer->kind == Kind::Url) return std::unexpected(std::string("URL-Pfade werden nicht unterstützt."));
    auto folder = workspace_access::register_root(view, watcher, answer->value);
    if (!folder) return std::unexpected(folder.error());
    // Records the path that register_root returned, not the text from the dialog, so the approval
    // matches the registered root.
    known->approve(view.scope(), folder->path);
    return std::optional(std::move(*folder));
  };
}

framework::Task zorivu_pick_folder(framework::IpcInvocation inv, args::ZorivuPickFolder args) {
  // The invocation is only lent to pick_body, so it can still be used for the answer after the
  // wait. An empty result means the call has been answered already.
  auto prepared = pick_body(inv, std::move(args));
  if (!prepared) co_return;
  auto body = std::move(*prepared);
  auto picked = co_await framework::run_blocking<std::optional<workspace_access::ZorivuFolder>>(std::move(body));
  if (!picked) co_return inv.resolver.reject(picked.error());
  // The outer test covers errors, this one the cancelled dialog; only then does the inner value
  // exist.
  if (!*picked) co_return inv.resolver.resolve_null();
  inv.resolver.resolve_json((*picked)->to_json());
}

framework::Task zorivu_share_folder(framework::IpcInvocation inv, args::ZorivuShareFolder args) {
  auto states = share_states(inv);
  if (!states) co_return;
  // The drop and approval checks are thread-safe, so they run between the two blocking steps
  // on the same worker; the approval of a dropped folder waits there for its write.
  auto body = [view = states->access->scoped(args.scope), watcher = states->watcher, known = states->known,
               dropped = inv.app->state<DroppedPaths>(),
               path = std::move(args.path)]() -> base::Result<workspace_access::ZorivuFolder> {
    // Both checks below and the registration use this canonical form and not the text from the
    // page, so they all speak of the same folder.
    auto canonical = base::canonicalize(path);
    if (!canonical) return std::unexpected(std::string(workspace_access::kFolderDoesNotExist));
    // The state with the dropped paths may be absent; then the folder counts as not dropped. The
    // result is kept because it also decides about the approval further down.
    const bool was_dropped = dropped && dropped->contains(*canonical);
    // One proof is enough: a drop, or an approval already recorded for this scope. A folder
    // approved for another scope is not asked about here.
    if (!was_dropped && !known->contains(view.scope(), *canonical)) {
      return std::unexpected(workspace_core::fs_error_string(
          "folderNotSelected",
          "Dieser Ordner wurde nicht ausgewählt oder hereingezogen. Bitte über „Ordner freigeben“ auswählen."));
    }
    auto folder = workspace_access::register_root(view, watcher, *canonical);
    if (!folder) return std::unexpected(folder.error());
    // Only a dropped folder needs a new approval. One that got here without a drop was found in
    // the approvals by the test above.
    if (was_dropped) known->approve(view.scope(), folder->path);
    return std::move(*folder);
  };
  auto shared = co_await framework::run_blocking<workspace_access::ZorivuFolder>(std::move(body));
  if (!shared) co_return inv.resolver.reject(shared.error());
  inv.resolver.resolve_json(shared->to_json());
}

void zorivu_unshare_folder(framework::IpcInvocation&& inv, args::ZorivuUnshareFolder args) {
  auto states = share_states(inv);
  if (!states) return;
  // Collects the canonical path and the path as sent, since either may be the recorded one. If
  // /tmp/link points to /data, both are removed. If the folder no longer exists, only the sent
  // form remains, and the folder can still be unshared. For a path that is already canonical the
  // same entry stands there twice.
  std::vector<std::filesystem::path> forms;
  if (auto c = base::canonicalize(args.path)) forms.push_back(std::move(*c));
  forms.emplace_back(args.path);
  auto view = states->access->scoped(args.scope);
  // Both forms leave this scope before any watch is touched. The loop after it keeps the watch on
  // a folder that another scope still uses.
  for (const auto& f : forms) view.remove(f);
  for (const auto& f : forms)
    if (!states->access->watched_by_other_scope(args.scope, f)) states->watcher->unwatch(f);
  // Answered once the approvals file no longer holds the folder, without blocking this thread.
  states->known->revoke_then(args.scope, forms, [resolver = inv.resolver] { resolver.resolve_null(); });
}

void zorivu_list_shared(framework::IpcInvocation&& inv, args::ZorivuListShared args) {
  auto* access = framework::managed_state<workspace_access::ZorivuState>(inv, "state");
  if (!access) return;
  std::vector<workspace_access::ZorivuFolder> folders;
  // Loops over a snapshot of the roots.
  for (const auto& root : access->roots_snapshot(args.scope))
    folders.push_back(workspace_access::ZorivuFolder::of(root));
  // Sorts by the folded name. Names that fold to the same text keep their order from the snapshot,
  // because the sort is stable.
  std::stable_sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) {
    return workspace_access::fold_component(a.name) < workspace_access::fold_component(b.name);
  });
  inv.resolver.resolve_json(workspace_access::folders_json(folders));
}

// The synchronous part of the confirmation: the window test and the states; the call is
// answered when this gives nothing.
std::optional<std::pair<ShareStates, std::function<base::Result<workspace_access::ZorivuFolder>()>>> confirm_body(
    framework::IpcInvocation& inv, args::ZorivuConfirmShareFolder args) {
  // The null test has to come first, as the window test dereferences the app. The comma in the
  // return sends the rejection and then yields the empty result.
  if (!inv.app || !workspace_access::main_window_visible(*inv.app))
    return inv.resolver.reject("Die Rückfrage braucht das sichtbare App-Fenster."), std::nullopt;
  auto states = share_states(inv);
  if (!states) return std::nullopt;
  auto body = [app = inv.app, view = states->access->scoped(args.scope), watcher = states->watcher,
               known = states->known, path = std::move(args.path),
               language = std::move(args.language)]() -> base::Result<workspace_access::ZorivuFolder> {
    // Captures by reference, which holds only because confirm_share_folder is called while this
    // body is still running. The question is built from the canonical path it is given, not from
    // the text the page sent.
    auto ask = [&](const std::filesystem::path& canonical) {
      return workspace_access::ask_native(*app, workspace_access::share_question(view.scope(), canonical, language));
    };
    return workspace_access::confirm_share_folder(view, watcher, *known, path, ask);
  };
  return std::pair{*states, std::function<base::Result<workspace_access::ZorivuFolder>()>(std::move(body))};
}

framework::Task zorivu_confirm_share_folder(framework::IpcInvocation inv, args::ZorivuConfirmShareFolder args) {
  // A hidden window or a missing state ends the command here, before any worker is occupied.
  auto prepared = confirm_body(inv, std::move(args));
  if (!prepared) co_return;
  auto body = std::move(prepared->second);
  auto folder = co_await framework::run_blocking<workspace_access::ZorivuFolder>(std::move(body));
  if (!folder) co_return inv.resolver.reject(folder.error());
  inv.resolver.resolve_json(folder->to_json());
}

framework::Task zorivu_dropped_roots_restore_pending(framework::IpcInvocation inv) {
  auto* known = framework::managed_state<workspace_access::ZorivuKnownRoots>(inv, "known");
  if (!known) co_return;
  auto body = [known]() -> base::Result<bool> {
    // The callback only reads the flag and copies it out; the flag stays as it is.
    const bool restored = known->with_restore_flag([](bool& flag) { return flag; });
    auto marker = known->sibling_path(workspace_access::kRestoreMarkerFile);
    struct stat st {};
    // True only if the flag is not set, a marker path exists and lstat finds nothing there. With
    // the marker present the answer is false, and so it is without a marker path. Since lstat does
    // not follow links, even a dangling link counts as a present marker.
    return !restored && marker && ::lstat(marker->c_str(), &st) != 0;
  };
  auto pending = co_await framework::run_blocking<bool>(std::move(body));
  if (!pending) co_return inv.resolver.reject(pending.error());
  inv.resolver.resolve_json(*pending ? "true" : "false");
}

std::optional<std::function<base::Result<std::vector<workspace_access::ZorivuFolder>>()>> restore_body(
    framework::IpcInvocation& inv, args::ZorivuRestoreDroppedRoots args) {
  // Without a visible window no question can be shown, so the page gets an empty list. This
  // differs from the confirmation, which rejects in the same situation.
  if (!inv.app || !workspace_access::main_window_visible(*inv.app))
    return inv.resolver.resolve_json("[]"), std::nullopt;
  auto states = share_states(inv);
  if (!states) return std::nullopt;
  // The scope is fixed here and not taken from the arguments, so restored folders go to this one
  // scope.
  return [app = inv.app, view = states->access->scoped(workspace_core::Scope::Didazo), watcher = states->watcher,
          known = states->known, candidates = std::move(args.candidates),
          language = std::move(args.language)]() -> base::Result<std::vector<workspace_access::ZorivuFolder>> {
    // An empty home path is passed on as no home at all, so that it is not taken for a real
    // folder.
    const auto& home = app->paths().home;
    return workspace_access::restore_dropped_roots(
        view, watcher, *known, candidates,
        [&](const platform::dialogs::Question& q) { return workspace_access::ask_native(*app, q); },
        home.empty() ? std::nullopt : std::optional(home), language);
  };
}

framework::Task zorivu_restore_dropped_roots(framework::IpcInvocation inv, args::ZorivuRestoreDroppedRoots args) {
  auto prepared = restore_body(inv, std::move(args));
  if (!prepared) co_return;
  auto body = std::move(*prepared);
  // The questions are asked one level down, inside the body, so the wait for the user's replies
  // happens on the worker.
  auto folders = co_await framework::run_blocking<std::vector<workspace_access::ZorivuFolder>>(std::move(body));
  if (!folders) co_return inv.resolver.reject(folders.error());
  inv.resolver.resolve_json(workspace_access::folders_json(*folders));
}

void zorivu_take_dropped_protected_roots(framework::IpcInvocation&& inv) {
  auto* known = framework::managed_state<workspace_access::ZorivuKnownRoots>(inv, "known");
  if (!known) return;
  // Starts as an array, so that with nothing taken the answer is [] and not null.
  auto out = nlohmann::json::array();
  // Paths may hold bytes that are not valid UTF-8, and dump in its default mode throws on those,
  // so each one is converted first.
  for (const auto& p : known->take_dropped_protected()) out.push_back(base::utf8_lossy(p.native()));
  inv.resolver.resolve_json(out.dump());
}

}  // namespace ipc
