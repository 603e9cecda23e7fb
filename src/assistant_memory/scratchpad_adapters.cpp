// Adapters of the scratch-folder commands: ids read, base folder found, then the folder work on
// the blocking pool; live folders are registered with the workspace access state as scratch roots.
#include <nlohmann/json.hpp>

#include "assistant_memory/scratchpad.h"
#include "base/json_string.h"
#include "base/utf8.h"
#include "framework/app.h"
#include "framework/args.h"
#include "framework/managed_state.h"
#include "framework/pool_answer.h"
#include "ipc/assistant_memory.h"
#include "workspace_access/access_state.h"

namespace ipc {
namespace {

// Bytes that are not UTF-8 are replaced to keep the JSON valid, so for such a path the text
// differs from the name on disk.
std::string path_json(const std::filesystem::path& p) { return base::json_string(base::utf8_lossy(p.native())); }

}  // namespace

// The id is taken out before `inv` is moved into the pool answer. The body owns its copies of the
// id and base path but holds `state` as a bare pointer, so the state must outlive the pool work.
// The id's form is checked only in the body, by ensure_in.
framework::Task scratchpad_ensure(framework::IpcInvocation inv) {
  std::string id;
  {
    framework::ArgReader args(inv);
    auto i = args.string("conversationId");
    if (!i) co_return inv.resolver.reject(i.error());
    id = std::move(*i);
  }
  auto* state = framework::managed_state<zorivu::ZorivuState>(inv);
  if (!state) co_return;
  auto base = scratchpad::base_dir(*inv.app);
  if (!base) co_return inv.resolver.reject(base.error());
  framework::PoolBody body = [base = *base, id = std::move(id), state]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto dir, scratchpad::ensure_in(base, id));
    // Reached only when ensure_in succeeded, so a folder that could not be prepared is not
    // registered. The path is the canonical one, the form in which it is later forgotten.
    state->register_scratch(dir);
    return path_json(dir);
  };
  co_await framework::answer_from_pool(std::move(inv), std::move(body));
}

framework::Task scratchpad_adopt(framework::IpcInvocation inv) {
  std::string from, to;
  {
    framework::ArgReader args(inv);
    auto f = args.string("fromConversationId");
    if (!f) co_return inv.resolver.reject(f.error());
    from = std::move(*f);
    auto t = args.string("toConversationId");
    if (!t) co_return inv.resolver.reject(t.error());
    to = std::move(*t);
  }
  auto* state = framework::managed_state<zorivu::ZorivuState>(inv);
  if (!state) co_return;
  auto base = scratchpad::base_dir(*inv.app);
  if (!base) co_return inv.resolver.reject(base.error());
  framework::PoolBody body = [base = *base, from = std::move(from), to = std::move(to),
                              state]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto adopted, scratchpad::adopt_in(base, from, to));
    // Empty when nothing was moved, for instance because the target already existed; the source
    // folder then stays registered, as it is still on disk.
    if (adopted.moved_from) state->forget_scratch(*adopted.moved_from);
    state->register_scratch(adopted.target);
    return path_json(adopted.target);
  };
  co_await framework::answer_from_pool(std::move(inv), std::move(body));
}

framework::Task scratchpad_delete(framework::IpcInvocation inv) {
  std::string id;
  {
    framework::ArgReader args(inv);
    auto i = args.string("conversationId");
    if (!i) co_return inv.resolver.reject(i.error());
    id = std::move(*i);
  }
  auto* state = framework::managed_state<zorivu::ZorivuState>(inv);
  if (!state) co_return;
  auto base = scratchpad::base_dir(*inv.app);
  if (!base) co_return inv.resolver.reject(base.error());
  framework::PoolBody body = [base = *base, id = std::move(id), state]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto gone, scratchpad::delete_in(base, id));
    // Without a resolved path there is nothing to forget, and the command still succeeds.
    if (gone) state->forget_scratch(*gone);
    // The body returns JSON text, so this is the value null and not a string.
    return std::string("null");
  };
  co_await framework::answer_from_pool(std::move(inv), std::move(body));
}

}  // namespace ipc
