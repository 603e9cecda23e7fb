// Stand-in until built.
#include "local_mcp/connection.h"

#include "local_mcp/logs.h"

namespace local_mcp {
struct Connection::Pending {};
std::shared_ptr<Connection> Connection::over_stdio(platform::process::Child, platform::process::Fd) { return nullptr; }
std::shared_ptr<Connection> Connection::over_http(std::shared_ptr<HttpSession>) { return nullptr; }
Connection::~Connection() = default;
base::Result<nlohmann::json> Connection::request(std::string_view, nlohmann::json, std::chrono::milliseconds) { return base::fail("not built yet"); }
base::Status Connection::notify(std::string_view, nlohmann::json) { return base::fail("not built yet"); }
base::Status Connection::write_message(const nlohmann::json&, std::chrono::steady_clock::time_point) { return base::fail("not built yet"); }
void Connection::touch() {}
std::chrono::steady_clock::time_point Connection::last_activity() const { return {}; }
void Connection::forget(std::uint64_t) {}
bool Connection::deliver(std::uint64_t, base::Result<nlohmann::json>) { return false; }
void Connection::fail_pending() {}
void Connection::kill_tree() {}
void Connection::shutdown_now() {}
ExitPoll Connection::poll_exit() { return {true, {}}; }
nlohmann::json reply_to_server_request(std::string_view, const nlohmann::json&) { return {}; }
void dispatch_message(Connection&, const nlohmann::json&, std::atomic<bool>&) {}
base::Result<std::size_t> LineReader::read_capped_line(std::string&, std::size_t) { return 0; }
void spawn_stdout_reader(LocalMcpState&, std::shared_ptr<Connection>, platform::process::Fd, std::shared_ptr<std::atomic<bool>>) {}
void spawn_stderr_reader(LocalMcpState&, platform::process::Fd, LineTarget) {}
}  // namespace local_mcp
