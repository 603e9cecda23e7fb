// Adapters of the code_worktree_ commands: the registry path (its failure ends the command before
// any body runs), then the body on the blocking pool.
#include <nlohmann/json.hpp>

#include "base/json_arguments.h"
#include "checkpoints/worktree.h"
#include "framework/app.h"
#include "framework/managed_state.h"
#include "framework/run_blocking.h"
#include "framework/typed_args.h"
#include "ipc/checkpoints.h"
#include "workspace_access/access_state.h"

namespace ipc {
namespace {

namespace fs = std::filesystem;
using Body = std::function<base::Result<std::string>(const workspace_access::ZorivuState&, const fs::path&)>;

// `encode` runs only on success and returns finished JSON text, so the encoders passed in must
// serialise the value themselves.
template <class T, class Encode>
base::Result<std::string> encoded(base::Result<T> r, Encode encode) {
  if (!r) return base::fail(r.error());
  return encode(*r);
}

// The registry path, then the body on the blocking pool with a copy of the workspace state.
framework::Task serve(framework::IpcInvocation inv, Body body) {
  // Both lookups need `inv.app` or `inv` and happen before the pool is used; the registry comes
  // first, so its error is reported even if the workspace state is missing too.
  auto registry = checkpoints::registry_path(*inv.app);
  if (!registry) co_return inv.resolver.reject(registry.error());
  auto* access = framework::managed_state<workspace_access::ZorivuState>(inv);
  if (!access) co_return;
  // The job owns everything it touches: a copy of the state, the registry path and the body. The
  // references the body receives point into this job and end with it.
  auto job = [state = *access, registry = *std::move(registry), body = std::move(body)]() -> base::Result<std::string> {
    return body(state, registry);
  };
  auto answer = co_await framework::run_blocking<std::string>(std::move(job));
  if (!answer) co_return inv.resolver.reject(answer.error());
  inv.resolver.resolve_json(*std::move(answer));
}

// Gives the flag a named type at the call, so it cannot be swapped unnoticed with another boolean.
checkpoints::Force force_of(bool f) { return f ? checkpoints::Force::Yes : checkpoints::Force::No; }

}  // namespace

framework::Task code_worktree_create(framework::IpcInvocation inv, args::CodeWorktreeCreate args) {
  // Parsed before `args` is moved into the body, and outside the pool, so a bad owner is reported
  // as an invalid argument before the registry path is looked up.
  auto owner = checkpoints::parse_owner(args.owner);
  // Returns a task that is already rejected, because this function is not a coroutine and cannot
  // use `co_return` beside its plain return.
  if (!owner) return framework::rejected(inv.resolver, framework::invalid_args(inv.name, "owner", owner.error()));
  Body body = [a = std::move(args), owner = *std::move(owner)](const workspace_access::ZorivuState& s,
                                                               const fs::path& registry) {
    // The owner is passed in its parsed form; the remaining values come from the moved arguments,
    // which the body keeps alive.
    return encoded(checkpoints::create_worktree(s, a.repo_root, a.name, a.base_ref, owner, registry),
                   checkpoints::created_json);
  };
  return serve(std::move(inv), std::move(body));
}

framework::Task code_worktree_list(framework::IpcInvocation inv, args::CodeWorktreeList args) {
  // Only the repository root is kept from the arguments; the state and the registry are supplied
  // by `serve` when the body runs.
  Body body = [repo_root = std::move(args.repo_root)](const workspace_access::ZorivuState& s,
                                                      const fs::path& registry) {
    return encoded(checkpoints::list_inner(s, repo_root, registry), checkpoints::entries_json);
  };
  return serve(std::move(inv), std::move(body));
}

framework::Task code_worktree_status(framework::IpcInvocation inv, args::CodeWorktreeStatus args) {
  Body body = [path = std::move(args.path)](const workspace_access::ZorivuState& s,
                                            const fs::path& registry) -> base::Result<std::string> {
    // Looks the path up with the workspace state and the registry first; a failure returns here,
    // so the status is never computed for a path without an entry.
    ASSIGN_OR_RETURN(auto entry, checkpoints::entry_in_scope(s, registry, path));
    return encoded(checkpoints::status_inner(entry), checkpoints::status_json);
  };
  return serve(std::move(inv), std::move(body));
}

framework::Task code_worktree_integrate(framework::IpcInvocation inv, args::CodeWorktreeIntegrate args) {
  // Any text other than "merge" or "squash" selects the cherry-pick mode: "squash" gives Squash,
  // while "Merge" with a capital gives CherryPick.
  const auto mode = args.mode == "merge"    ? checkpoints::IntegrateMode::Merge
                    : args.mode == "squash" ? checkpoints::IntegrateMode::Squash
                                            : checkpoints::IntegrateMode::CherryPick;
  Body body = [path = std::move(args.path), mode](const workspace_access::ZorivuState& s,
                                                  const fs::path& registry) -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto entry, checkpoints::entry_in_scope(s, registry, path));
    // Works on the entry found above, not on the caller's path, and receives the registry as well.
    return encoded(checkpoints::integrate_inner(entry, mode, registry), checkpoints::outcome_json);
  };
  return serve(std::move(inv), std::move(body));
}

framework::Task code_worktree_remove(framework::IpcInvocation inv, args::CodeWorktreeRemove args) {
  Body body = [path = std::move(args.path), force = args.force](const workspace_access::ZorivuState& s,
                                                                const fs::path& registry) -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto entry, checkpoints::entry_in_scope(s, registry, path));
    // An error from the removal leaves the body at this point, so `null` is answered only for a
    // completed removal.
    TRY(checkpoints::remove_inner(entry, force_of(force), registry));
    return std::string("null");
  };
  return serve(std::move(inv), std::move(body));
}

framework::Task code_worktree_release_conversation(framework::IpcInvocation inv,
                                                   args::CodeWorktreeReleaseConversation args) {
  // Goes by conversation id and registry, so the workspace state is left unnamed. The release
  // returns a plain value and not a result, which is why it is encoded directly without an error
  // branch.
  Body body = [conversation = std::move(args.conversation_id), force = args.force](const workspace_access::ZorivuState&,
                                                                                   const fs::path& registry) {
    return base::Result<std::string>(
        checkpoints::release_json(checkpoints::release_conversation_inner(conversation, force_of(force), registry)));
  };
  return serve(std::move(inv), std::move(body));
}

framework::Task code_worktree_sweep(framework::IpcInvocation inv) {
  Body body = [](const workspace_access::ZorivuState&, const fs::path& registry) {
    // A decimal number is already valid JSON, so a sweep result of 3 is answered as the bare text
    // 3.
    return base::Result<std::string>(std::to_string(checkpoints::sweep_inner(registry)));
  };
  return serve(std::move(inv), std::move(body));
}

}  // namespace ipc
