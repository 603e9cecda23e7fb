// Adapter of the command that approves, revokes and switches a declared server; its body runs
// on the blocking pool.
#include <string>
#include <utility>

#include "framework/managed_state.h"
#include "framework/pool_answer.h"
#include "framework/typed_args.h"
#include "ipc/local_mcp.h"
#include "local_mcp/approval.h"
#include "local_mcp/state.h"

namespace ipc {
namespace {

// Made outside the coroutine (g++ 12 misreports coroutine frames holding the readers' results).
base::Result<framework::PoolBody> make_body(const framework::IpcInvocation& inv, const std::string& patch_text,
                                            local_mcp::LocalMcpState& state) {
  auto patch = local_mcp::file_server_patch_from_json(patch_text);
  if (!patch) return std::unexpected(framework::invalid_args(inv.name, "patch", patch.error()));
  return [&app = *inv.app, &state, patch = *std::move(patch)]() -> base::Result<std::string> {
    return local_mcp::update_file_server_inner(app, state, patch);
  };
}

}  // namespace

framework::Task local_mcp_update_file_server(framework::IpcInvocation inv, args::LocalMcpUpdateFileServer args) {
  auto* state = framework::managed_state<local_mcp::LocalMcpState>(inv);
  if (!state) co_return;
  framework::PoolBody body;
  if (auto made = make_body(inv, args.patch, *state)) {
    body = *std::move(made);
  } else {
    co_return inv.resolver.reject(made.error());
  }
  co_await framework::answer_from_pool(std::move(inv), std::move(body));
}

}  // namespace ipc
