#pragma once
// When a server runs: start on demand (one start at a time per server), stop, wait until
// stopped, remove, stop all, stop a plugin's servers; the monitor of each started server (a
// timer every 250 ms on the runtime: idle stop after 900 s without a tool call, re-listing on a
// tools-changed notice, the end of the process, up to three restarts after 1, 5 and 30 s); the
// auto-start of remembered servers; and the bodies of the start and stop commands.
//
// Thread-safety: safe from any thread; blocking calls run on the blocking pool or on threads
// of the state. Locks as LocalMcpState says; waits are on LocalMcpState::changes().

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "local_mcp/state.h"

namespace framework {
class App;
}

namespace local_mcp {

inline constexpr std::chrono::milliseconds kMonitorPeriod{250};
inline constexpr std::chrono::seconds kIdleStop{900};
inline constexpr std::chrono::seconds kStartWait{105};
inline constexpr std::chrono::seconds kStopWait{5};
inline constexpr std::chrono::seconds kRestartDelays[] = {std::chrono::seconds(1), std::chrono::seconds(5),
                                                          std::chrono::seconds(30)};

[[nodiscard]] base::Result<std::shared_ptr<Connection>> start_server(framework::App& app, LocalMcpState& state,
                                                                     const std::string& id);
[[nodiscard]] base::Result<std::shared_ptr<Connection>> ensure_running(framework::App& app, LocalMcpState& state,
                                                                       const std::string& id);
// What ensure_running gives without starting, stopping or waiting: the server's connection while
// it runs with the launch settings in force, its failure when switched off or not found, and
// null when ensure_running would have to start, restart or stop it. Reads the settings' file
// stamps, no more.
[[nodiscard]] base::Result<std::shared_ptr<Connection>> running_connection(framework::App& app, LocalMcpState& state,
                                                                           const std::string& id);
// Does not wait.
void stop_server(LocalMcpState& state, const std::string& id);
// At most kStopWait.
void wait_until_stopped(LocalMcpState& state, const std::string& id);
void spawn_monitor(framework::App& app, LocalMcpState& state, const std::string& id, const std::string& name,
                   std::shared_ptr<Connection> connection, std::shared_ptr<std::atomic<bool>> tools_changed,
                   const std::string& launch_hash);
// Ends every running server and waits for each process.
void stop_all_processes(LocalMcpState& state);
// The plugin's servers, one after the other, each stopped and waited for.
void stop_plugin_servers(framework::App& app, std::string_view plugin, const std::vector<std::string>& server_names);
[[nodiscard]] base::Status remove_inner(framework::App& app, LocalMcpState& state, const std::string& id);
[[nodiscard]] base::Status store_auto_start(framework::App& app, LocalMcpState& state, const std::string& id, bool on);
// Starts the auto-start thread and returns at once.
void start_remembered_servers(framework::App& app, LocalMcpState& state);

// The command bodies: local_mcp_start answers the ServerView's JSON text, local_mcp_stop null.
[[nodiscard]] base::Result<std::string> start_inner(framework::App& app, LocalMcpState& state, const std::string& id);
[[nodiscard]] base::Status stop_inner(framework::App& app, LocalMcpState& state, const std::string& id,
                                      bool keep_auto_start);

}  // namespace local_mcp
