// Adapters of the tool-output store's commands.
#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "framework/args.h"
#include "framework/pool_answer.h"
#include "ipc/agent_hooks.h"
#include "tool_output/tool_output.h"
#include "workspace_core/scope.h"

namespace ipc {

framework::Task tool_output_store(framework::IpcInvocation inv) {
  workspace_core::Scope scope;
  std::string conversation_id, content;
  {
    framework::ArgReader args(inv);
    auto s = workspace_core::read_scope_argument(args);
    if (!s) co_return inv.resolver.reject(s.error());
    scope = *s;
    auto c = args.string("conversationId");
    if (!c) co_return inv.resolver.reject(c.error());
    conversation_id = std::move(*c);
    auto t = args.string("content");
    if (!t) co_return inv.resolver.reject(t.error());
    content = std::move(*t);
  }
  auto base = tool_output::base_dir(*inv.app);
  if (!base) co_return inv.resolver.reject(base.error());
  framework::PoolBody body = [base = *base, scope, conversation_id = std::move(conversation_id),
                              content = std::move(content)]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto stored, tool_output::store_in(base, scope, conversation_id, content));
    return tool_output::to_json(stored);
  };
  co_await framework::answer_from_pool(std::move(inv), std::move(body));
}

namespace {

struct ReadArgs {
  workspace_core::Scope scope = workspace_core::Scope::Code;
  std::vector<std::string> conversation_ids;
  std::string output_id;
  std::optional<std::uint64_t> offset, limit;
  std::optional<std::string> grep;
};

base::Result<ReadArgs> read_args(const framework::IpcInvocation& inv) {
  framework::ArgReader args(inv);
  ReadArgs a;
  ASSIGN_OR_RETURN(a.scope, workspace_core::read_scope_argument(args));
  ASSIGN_OR_RETURN(a.conversation_ids, args.strings("conversationIds"));
  ASSIGN_OR_RETURN(a.output_id, args.string("outputId"));
  ASSIGN_OR_RETURN(a.offset, args.opt_u64("offset"));
  ASSIGN_OR_RETURN(a.limit, args.opt_u64("limit"));
  ASSIGN_OR_RETURN(a.grep, args.opt_string("grep"));
  return a;
}

}  // namespace

framework::Task code_command_output_read(framework::IpcInvocation inv) {
  auto a = read_args(inv);
  if (!a) co_return inv.resolver.reject(a.error());
  auto base = tool_output::base_dir(*inv.app);
  if (!base) co_return inv.resolver.reject(base.error());
  framework::PoolBody body = [base = *base, a = *std::move(a)]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto window, tool_output::read_output(base, a.scope, a.conversation_ids, a.output_id, a.offset,
                                                           a.limit, a.grep));
    return tool_output::to_json(window);
  };
  co_await framework::answer_from_pool(std::move(inv), std::move(body));
}

framework::Task tool_output_delete_conversations(framework::IpcInvocation inv) {
  std::vector<std::string> ids;
  {
    framework::ArgReader args(inv);
    auto i = args.strings("conversationIds");
    if (!i) co_return inv.resolver.reject(i.error());
    ids = std::move(*i);
  }
  auto base = tool_output::base_dir(*inv.app);
  if (!base) co_return inv.resolver.reject(base.error());
  framework::PoolBody body = [base = *base, ids = std::move(ids)]() -> base::Result<std::string> {
    TRY(tool_output::delete_conversations(base, ids));
    return std::string("null");
  };
  co_await framework::answer_from_pool(std::move(inv), std::move(body));
}

void tool_output_conversation_dir(framework::IpcInvocation&& inv) {
  framework::ArgReader args(inv);
  auto scope = workspace_core::read_scope_argument(args);
  if (!scope) return inv.resolver.reject(scope.error());
  auto id = args.string("conversationId");
  if (!id) return inv.resolver.reject(id.error());
  auto dir = tool_output::tool_output_conversation_dir(*inv.app, *scope, *id);
  if (!dir) return inv.resolver.reject(dir.error());
  inv.resolver.resolve_json(nlohmann::json(*dir).dump());
}

}  // namespace ipc
