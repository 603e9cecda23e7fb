// Adapters of the tool-output store's commands.
#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "framework/pool_answer.h"
#include "ipc/agent_hooks.h"
#include "tool_output/tool_output.h"
#include "workspace_core/scope.h"

namespace ipc {

framework::Task tool_output_store(framework::IpcInvocation inv, args::ToolOutputStore args) {
  // This variable has the same name as the namespace base. The return type base::Result below
  // still works, because a name before :: is looked up among namespaces and types only, not
  // variables.
  auto base = tool_output::base_dir(*inv.app);
  if (!base) co_return inv.resolver.reject(base.error());
  framework::PoolBody body = [base = *base, scope = args.scope, conversation_id = std::move(args.conversation_id),
                              content = std::move(args.content)]() -> base::Result<std::string> {
    // What goes back is the store's description of the stored output, not the content that came
    // in.
    ASSIGN_OR_RETURN(auto stored, tool_output::store_in(base, scope, conversation_id, content));
    return tool_output::to_json(stored);
  };
  co_await framework::answer_from_pool(std::move(inv), std::move(body));
}

framework::Task code_command_output_read(framework::IpcInvocation inv, args::CodeCommandOutputRead args) {
  auto base = tool_output::base_dir(*inv.app);
  if (!base) co_return inv.resolver.reject(base.error());
  // Nearly every argument is needed in the body, so args is moved in as a whole instead of field
  // by field.
  framework::PoolBody body = [base = *base, a = std::move(args)]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto window, tool_output::read_output(base, a.scope, a.conversation_ids, a.output_id, a.offset,
                                                           a.limit, a.grep));
    return tool_output::to_json(window);
  };
  co_await framework::answer_from_pool(std::move(inv), std::move(body));
}

framework::Task tool_output_delete_conversations(framework::IpcInvocation inv,
                                                 args::ToolOutputDeleteConversations args) {
  auto base = tool_output::base_dir(*inv.app);
  if (!base) co_return inv.resolver.reject(base.error());
  // All ids go to the store in one call, so the caller gets a single answer: null, or the first
  // error that delete_conversations returns.
  framework::PoolBody body = [base = *base, ids = std::move(args.conversation_ids)]() -> base::Result<std::string> {
    TRY(tool_output::delete_conversations(base, ids));
    return std::string("null");
  };
  co_await framework::answer_from_pool(std::move(inv), std::move(body));
}

// The one command here that is answered without the pool: it only asks for a path and returns it.
void tool_output_conversation_dir(framework::IpcInvocation&& inv, args::ToolOutputConversationDir args) {
  auto dir = tool_output::tool_output_conversation_dir(*inv.app, args.scope, args.conversation_id);
  if (!dir) return inv.resolver.reject(dir.error());
  // Dumping through JSON adds the quotes and escapes what needs it; a path such as C:\x has to go
  // out as "C:\\x".
  inv.resolver.resolve_json(nlohmann::json(*dir).dump());
}

}  // namespace ipc
