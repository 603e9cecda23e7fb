// Adapters of the commands for import, declaration files and logs: detection and opening block
// on files and run on the blocking pool; the log commands only copy and answer at once.
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "framework/managed_state.h"
#include "framework/pool_answer.h"
#include "ipc/local_mcp.h"
#include "local_mcp/detect.h"
#include "local_mcp/state.h"
#include "platform/opener/opener.h"

namespace ipc {
namespace {

base::Status open_with_default(const std::filesystem::path& path) {
  return platform::opener::open_with_default(path.string());
}

base::Result<std::string> detect_body() {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& config : local_mcp::detect::detect())
    list.push_back(local_mcp::detect::detected_config_json(config));
  return list.dump();
}

}  // namespace

framework::Task local_mcp_detect_configs(framework::IpcInvocation inv) {
  framework::PoolBody body = detect_body;
  co_await framework::answer_from_pool(std::move(inv), std::move(body));
}

framework::Task local_mcp_open_config_file(framework::IpcInvocation inv, args::LocalMcpOpenConfigFile args) {
  framework::PoolBody body = [app = inv.app, path = std::move(args.path)]() -> base::Result<std::string> {
    TRY(local_mcp::open_config_file(*app, path, open_with_default));
    return std::string("null");
  };
  return framework::answer_from_pool(std::move(inv), std::move(body));
}

void local_mcp_logs(framework::IpcInvocation&& inv, args::LocalMcpLogs args) {
  auto* state = framework::managed_state<local_mcp::LocalMcpState>(inv);
  if (!state) return;
  nlohmann::json lines = local_mcp::local_mcp_logs(*state, args.server_id, args.tail);
  inv.resolver.resolve_json(lines.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void local_mcp_log_dir(framework::IpcInvocation&& inv) {
  auto dir = local_mcp::local_mcp_log_dir(*inv.app);
  inv.resolver.resolve_json(dir ? framework::json_string(*dir) : std::string("null"));
}

}  // namespace ipc
