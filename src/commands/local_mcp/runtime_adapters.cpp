// Adapters of the runtime check, the editor's picker and the registry reveal. The check and the
// picker wait on the blocking pool (the picker itself is shown on the main thread); the reveal is
// synchronous.
#include <string>
#include <utility>

#include "framework/app.h"
#include "framework/pool_answer.h"
#include "ipc/local_mcp.h"
#include "local_mcp/runtime.h"

namespace ipc {

framework::Task local_mcp_check_runtime(framework::IpcInvocation inv, args::LocalMcpCheckRuntime args) {
  framework::PoolBody body = [runtime = std::move(args.runtime)]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto check, local_mcp::runtime::check_runtime(runtime));
    return local_mcp::runtime::runtime_check_json(check);
  };
  return framework::answer_from_pool(std::move(inv), std::move(body));
}

framework::Task local_mcp_pick_path(framework::IpcInvocation inv, args::LocalMcpPickPath args) {
  framework::PoolBody body = [app = inv.app, kind = std::move(args.kind)]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto picked, local_mcp::runtime::pick_path(*app, kind));
    return picked ? framework::json_string(*picked) : std::string("null");
  };
  return framework::answer_from_pool(std::move(inv), std::move(body));
}

void local_mcp_reveal_config(framework::IpcInvocation&& inv) {
  auto path = local_mcp::runtime::reveal_config(*inv.app);
  if (!path) return inv.resolver.reject(path.error());
  inv.resolver.resolve_json(framework::json_string(*path));
}

}  // namespace ipc
