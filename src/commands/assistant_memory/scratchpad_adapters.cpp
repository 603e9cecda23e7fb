// Adapters of the scratch-folder commands: ids read, base folder found, then the folder work on
// the blocking pool; live folders are registered with the workspace access state as scratch roots.
#include <nlohmann/json.hpp>

#include "assistant_memory/scratchpad.h"
#include "base/json_string.h"
#include "base/utf8.h"
#include "framework/app.h"
#include "framework/managed_state.h"
#include "framework/pool_answer.h"
#include "ipc/assistant_memory.h"
#include "workspace_access/access_state.h"

namespace ipc {
namespace {

// Paths are raw bytes on this platform, while JSON needs UTF-8, so the conversion comes before
// quoting.
std::string path_json(const std::filesystem::path& p) { return base::json_string(base::utf8_lossy(p.native())); }

// What every scratch command needs besides its ids; the call is answered when one is missing.
struct Prepared {
  std::filesystem::path base;
  // Borrowed, not owned: pool bodies copy this pointer and so change the shared state itself,
  // which must outlive them.
  workspace_access::ZorivuState* state = nullptr;
};

// An empty result means the command is over, and callers return without answering again. The state
// is looked up first, so the base folder is not asked for when it is missing.
std::optional<Prepared> prepare(framework::IpcInvocation& inv) {
  auto* state = framework::managed_state<workspace_access::ZorivuState>(inv);
  if (!state) return std::nullopt;
  auto base = assistant_memory::scratchpad::base_dir(*inv.app);
  if (!base) {
    inv.resolver.reject(base.error());
    return std::nullopt;
  }
  return Prepared{.base = *std::move(base), .state = state};
}

}  // namespace

framework::Task scratchpad_ensure(framework::IpcInvocation inv, args::ScratchpadEnsure args) {
  auto ready = prepare(inv);
  if (!ready) co_return;
  // The body holds copies of the base path and id, since it runs after `args` may have gone.
  framework::PoolBody body = [ready = *ready, id = std::move(args.conversation_id)]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto dir, assistant_memory::scratchpad::ensure_in(ready.base, id));
    // Registered only after the folder work succeeded; an error above returns early and leaves the
    // set of scratch roots unchanged.
    ready.state->register_scratch(dir);
    return path_json(dir);
  };
  co_await framework::answer_from_pool(std::move(inv), std::move(body));
}

framework::Task scratchpad_adopt(framework::IpcInvocation inv, args::ScratchpadAdopt args) {
  auto ready = prepare(inv);
  if (!ready) co_return;
  framework::PoolBody body = [ready = *ready, from = std::move(args.from_conversation_id),
                              to = std::move(args.to_conversation_id)]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto adopted, assistant_memory::scratchpad::adopt_in(ready.base, from, to));
    // `moved_from` is empty when no old root has to be dropped. Forgetting comes before
    // registering, so even if both paths were equal the target would end up registered.
    if (adopted.moved_from) ready.state->forget_scratch(*adopted.moved_from);
    ready.state->register_scratch(adopted.target);
    return path_json(adopted.target);
  };
  co_await framework::answer_from_pool(std::move(inv), std::move(body));
}

framework::Task scratchpad_delete(framework::IpcInvocation inv, args::ScratchpadDelete args) {
  auto ready = prepare(inv);
  if (!ready) co_return;
  framework::PoolBody body = [ready = *ready, id = std::move(args.conversation_id)]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto gone, assistant_memory::scratchpad::delete_in(ready.base, id));
    // The root is forgotten after the deletion, so a failed deletion keeps its registration. With
    // nothing reported as gone the registry is untouched, and the command still answers `null`.
    if (gone) ready.state->forget_scratch(*gone);
    return std::string("null");
  };
  co_await framework::answer_from_pool(std::move(inv), std::move(body));
}

}  // namespace ipc
