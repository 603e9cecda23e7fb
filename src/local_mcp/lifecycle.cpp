// Stand-in until built.
#include "local_mcp/lifecycle.h"

namespace local_mcp {
base::Result<std::shared_ptr<Connection>> start_server(framework::App&, LocalMcpState&, const std::string&) { return base::fail("not built yet"); }
base::Result<std::shared_ptr<Connection>> ensure_running(framework::App&, LocalMcpState&, const std::string&) { return base::fail("not built yet"); }
void stop_server(LocalMcpState&, const std::string&) {}
void wait_until_stopped(LocalMcpState&, const std::string&) {}
void spawn_monitor(framework::App&, LocalMcpState&, const std::string&, const std::string&, std::shared_ptr<Connection>,
                   std::shared_ptr<std::atomic<bool>>, const std::string&) {}
void stop_all_processes(LocalMcpState&) {}
void stop_plugin_servers(framework::App&, std::string_view, const std::vector<std::string>&) {}
base::Status remove_inner(framework::App&, LocalMcpState&, const std::string&) { return base::fail("not built yet"); }
base::Status store_auto_start(framework::App&, LocalMcpState&, const std::string&, bool) { return base::fail("not built yet"); }
void start_remembered_servers(framework::App&, LocalMcpState&) {}
base::Result<std::string> start_inner(framework::App&, LocalMcpState&, const std::string&) { return base::fail("not built yet"); }
base::Status stop_inner(framework::App&, LocalMcpState&, const std::string&, bool) { return base::fail("not built yet"); }
}  // namespace local_mcp
