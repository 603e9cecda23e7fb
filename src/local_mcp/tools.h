#pragma once
// The tools of servers: the tools/list paging with its caps, the tool records and exposed
// names, the tool cache in the registry, the server views and the list for the front end; tool
// calls with their result shaping, and the test of an unsaved configuration.
//
// Thread-safety: blocking, on the caller's thread; the runtime table only under its lock and
// never while a request is on its way.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "local_mcp/internal/files.h"
#include "local_mcp/internal/registry.h"
#include "local_mcp/state.h"

namespace framework {
class App;
}

namespace local_mcp {

class Connection;

inline constexpr std::size_t kMaxTools = 200;
inline constexpr std::size_t kMaxPages = 50;
inline constexpr std::chrono::seconds kListDeadline{45};
inline constexpr std::chrono::seconds kPageLimit{15};
inline constexpr std::size_t kMaxDescriptionChars = 2000;
inline constexpr std::size_t kCallTextBudget = 262144;
inline constexpr std::size_t kMaxImageBytes = 5242880;

// The lower-case hex of the bytes, cut to n characters.
[[nodiscard]] std::string hex_prefix(std::string_view bytes, std::size_t n);
// "mcp__<server>__<tool>" (unsafe characters as "_"), at most 64 bytes: longer ones keep their
// first 55 bytes (cut at a character boundary), "_" and 8 hex digits of SHA-256(tool).
[[nodiscard]] std::string exposed_tool_name(std::string_view server, std::string_view tool);
// One element of a tools/list "tools" array; none without a usable name.
[[nodiscard]] std::optional<McpTool> tool_from_listing(std::string_view server, const nlohmann::json& entry);
// The cached tools with exposed names made anew for the saved server name.
[[nodiscard]] std::vector<McpTool> carry_over(const std::vector<McpTool>& tools, std::string_view server);

// Pages of tools/list (45 s in all, 15 s a page, 50 pages, 200 tools); a stop at a cap notes
// "[Ambrel] tools/list stopped early (…); keeping N tools." in the tail of `tail_id`.
[[nodiscard]] base::Result<std::vector<McpTool>> list_tools(Connection& connection, std::string_view server_name,
                                                            LocalMcpState& state, const std::string& tail_id);
// Writes the server's cache (under config_lock); nothing when unchanged.
[[nodiscard]] base::Status store_tools(framework::App& app, LocalMcpState& state, const std::string& id,
                                       const std::vector<McpTool>& tools, const std::string& launch_hash);

// One server for the front end, keys in their order.
[[nodiscard]] nlohmann::ordered_json view_of(LocalMcpState& state, const ServerConfig& config);
// ListView: allowed, servers, files, globalFile.
[[nodiscard]] base::Result<nlohmann::ordered_json> list_inner(framework::App& app, LocalMcpState& state);

struct CallOutcome {
  nlohmann::json content = nlohmann::json::array();
  bool is_error = false;
};
[[nodiscard]] nlohmann::ordered_json call_outcome_json(const CallOutcome& outcome);
[[nodiscard]] CallOutcome error_outcome(std::string message);
// The shaped content of a tools/call result (the text budget, images, structuredContent).
[[nodiscard]] CallOutcome shape_result(const nlohmann::json& result);
// A call of the tool the front end names: the first server in load order whose cached tools offer
// it, started when needed. Every failure is an outcome with isError. `done` gets the outcome
// once: on this thread when the call ends before its request goes out, and over HTTP; else on
// the thread that has the answer (Connection::request_async), so no thread waits meanwhile.
// Blocking until the request is written.
using CallDone = std::move_only_function<void(CallOutcome)>;
void call_async(framework::App& app, LocalMcpState& state, const std::string& exposed_name,
                const nlohmann::json& arguments, std::optional<double> timeout_ms, CallDone done);
// call_async for a thread that must not wait for a server's start or a network answer: the call
// goes out when its server runs with the settings in force (an HTTP call's request on the
// blocking pool) and `done` is handed back unused when it would have to start, restart or stop
// the server first. Reads the settings' file stamps and writes the request when the server's
// input takes it at once (else it goes out from the blocking pool), no more.
[[nodiscard]] std::optional<CallDone> call_if_running(framework::App& app, LocalMcpState& state,
                                                      const std::string& exposed_name, const nlohmann::json& arguments,
                                                      std::optional<double> timeout_ms, CallDone done);

struct TestInput {
  std::optional<std::string> id;
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::string> cwd;
  std::optional<std::string> url;
  std::map<std::string, std::optional<std::string>> headers;
};
// The argument "input"; "missing field `name`" and the argument reader's type texts.
[[nodiscard]] base::Result<TestInput> test_input_from_json(std::string_view text);
struct TestOutcome {
  bool ok = false;
  std::vector<McpTool> tools;
  std::optional<std::string> error;
  std::vector<std::string> stderr_tail;
};
[[nodiscard]] nlohmann::ordered_json test_outcome_json(const TestOutcome& outcome);
[[nodiscard]] TestOutcome test_inner(framework::App& app, LocalMcpState& state, const TestInput& input);

}  // namespace local_mcp
