// Adapters of the sub-agent store's commands: arguments, then the store root, then the body on
// the blocking pool under the command's own name.
#include "agent_hooks/subagent_store.h"
#include "framework/app.h"
#include "framework/args.h"
#include "ipc/agent_hooks.h"

namespace ipc {

namespace {

// Outside the coroutines: g++ 12 mishandles a reader held in a coroutine frame.
base::Result<std::string> conversation_argument(const framework::IpcInvocation& inv) {
  framework::ArgReader args(inv);
  return args.string("conversationId");
}

}  // namespace

framework::Task subagent_store_put(framework::IpcInvocation inv) {
  std::string conversation_id, task_id, content;
  {
    framework::ArgReader args(inv);
    auto c = args.string("conversationId");
    if (!c) co_return inv.resolver.reject(c.error());
    conversation_id = std::move(*c);
    auto t = args.string("taskId");
    if (!t) co_return inv.resolver.reject(t.error());
    task_id = std::move(*t);
    auto text = args.string("content");
    if (!text) co_return inv.resolver.reject(text.error());
    content = std::move(*text);
  }
  auto root = agent_hooks::store_root(*inv.app);
  if (!root) co_return inv.resolver.reject(root.error());
  framework::PoolBody body = [root = *root, conversation_id = std::move(conversation_id), task_id = std::move(task_id),
                              content = std::move(content)]() -> base::Result<std::string> {
    TRY(agent_hooks::put_in(root, conversation_id, task_id, content));
    return std::string("null");
  };
  auto how = agent_hooks::failures_named(inv.name);
  co_await framework::answer_from_pool(std::move(inv), std::move(body), std::move(how));
}

framework::Task subagent_store_get(framework::IpcInvocation inv) {
  std::string task_id;
  std::optional<std::string> conversation_id;
  {
    framework::ArgReader args(inv);
    auto t = args.string("taskId");
    if (!t) co_return inv.resolver.reject(t.error());
    task_id = std::move(*t);
    auto c = args.opt_string("conversationId");
    if (!c) co_return inv.resolver.reject(c.error());
    conversation_id = std::move(*c);
  }
  auto root = agent_hooks::store_root(*inv.app);
  if (!root) co_return inv.resolver.reject(root.error());
  framework::PoolBody body = [root = *root, conversation_id = std::move(conversation_id),
                              task_id = std::move(task_id)]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto found, agent_hooks::get_in(root, conversation_id, task_id));
    if (!found) return std::string("null");
    return framework::json_string(*found);
  };
  auto how = agent_hooks::failures_named(inv.name);
  co_await framework::answer_from_pool(std::move(inv), std::move(body), std::move(how));
}

framework::Task subagent_store_list(framework::IpcInvocation inv) {
  auto conversation_id = conversation_argument(inv);
  if (!conversation_id) co_return inv.resolver.reject(conversation_id.error());
  auto root = agent_hooks::store_root(*inv.app);
  if (!root) co_return inv.resolver.reject(root.error());
  framework::PoolBody body = [root = *root,
                              conversation_id = *std::move(conversation_id)]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto transcripts, agent_hooks::list_in(root, conversation_id));
    return agent_hooks::to_json(transcripts);
  };
  auto how = agent_hooks::failures_named(inv.name);
  co_await framework::answer_from_pool(std::move(inv), std::move(body), std::move(how));
}

framework::Task subagent_store_delete(framework::IpcInvocation inv) {
  auto conversation_id = conversation_argument(inv);
  if (!conversation_id) co_return inv.resolver.reject(conversation_id.error());
  auto root = agent_hooks::store_root(*inv.app);
  if (!root) co_return inv.resolver.reject(root.error());
  framework::PoolBody body = [root = *root,
                              conversation_id = *std::move(conversation_id)]() -> base::Result<std::string> {
    TRY(agent_hooks::delete_in(root, conversation_id));
    return std::string("null");
  };
  auto how = agent_hooks::failures_named(inv.name);
  co_await framework::answer_from_pool(std::move(inv), std::move(body), std::move(how));
}

}  // namespace ipc
