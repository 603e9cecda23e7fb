// Adapters of the sub-agent store's commands: arguments, then the store root, then the body on
// the blocking pool under the command's own name.
#include "agent_hooks/subagent_store.h"
#include "framework/app.h"
#include "ipc/agent_hooks.h"

namespace ipc {

framework::Task subagent_store_put(framework::IpcInvocation inv, args::SubagentStorePut args) {
  // A missing store root is rejected at once under its own error text; only failures from the pool
  // get the command's name through how.
  auto root = agent_hooks::store_root(*inv.app);
  if (!root) co_return inv.resolver.reject(root.error());
  // The three texts are moved, not copied, since content can be long and args is not used again.
  framework::PoolBody body = [root = *root, conversation_id = std::move(args.conversation_id),
                              task_id = std::move(args.task_id),
                              content = std::move(args.content)]() -> base::Result<std::string> {
    TRY(agent_hooks::put_in(root, conversation_id, task_id, content));
    return std::string("null");
  };
  // Must be built before the next line, which moves inv away; reading inv.name after that would
  // give a moved-from string.
  auto how = agent_hooks::failures_named(inv.name);
  co_await framework::answer_from_pool(std::move(inv), std::move(body), std::move(how));
}

framework::Task subagent_store_get(framework::IpcInvocation inv, args::SubagentStoreGet args) {
  auto root = agent_hooks::store_root(*inv.app);
  if (!root) co_return inv.resolver.reject(root.error());
  framework::PoolBody body = [root = *root, conversation_id = std::move(args.conversation_id),
                              task_id = std::move(args.task_id)]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto found, agent_hooks::get_in(root, conversation_id, task_id));
    // Keeps "nothing stored" apart from "stored but empty": the first answers null, the second the
    // JSON string "".
    if (!found) return std::string("null");
    return framework::json_string(*found);
  };
  auto how = agent_hooks::failures_named(inv.name);
  co_await framework::answer_from_pool(std::move(inv), std::move(body), std::move(how));
}

// Needs only the conversation id, because it covers all of that conversation's transcripts;
// subagent_store_get fetches a single one by its task id as well.
framework::Task subagent_store_list(framework::IpcInvocation inv, args::SubagentStoreList args) {
  auto root = agent_hooks::store_root(*inv.app);
  if (!root) co_return inv.resolver.reject(root.error());
  framework::PoolBody body = [root = *root,
                              conversation_id = std::move(args.conversation_id)]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto transcripts, agent_hooks::list_in(root, conversation_id));
    // The list goes out as JSON made by the store's own to_json, whereas get wraps one text as a
    // JSON string.
    return agent_hooks::to_json(transcripts);
  };
  auto how = agent_hooks::failures_named(inv.name);
  co_await framework::answer_from_pool(std::move(inv), std::move(body), std::move(how));
}

// Works on a whole conversation: no task id is taken, so one transcript cannot be deleted by
// itself through this command. Success answers null.
framework::Task subagent_store_delete(framework::IpcInvocation inv, args::SubagentStoreDelete args) {
  auto root = agent_hooks::store_root(*inv.app);
  if (!root) co_return inv.resolver.reject(root.error());
  framework::PoolBody body = [root = *root,
                              conversation_id = std::move(args.conversation_id)]() -> base::Result<std::string> {
    TRY(agent_hooks::delete_in(root, conversation_id));
    return std::string("null");
  };
  auto how = agent_hooks::failures_named(inv.name);
  co_await framework::answer_from_pool(std::move(inv), std::move(body), std::move(how));
}

}  // namespace ipc
