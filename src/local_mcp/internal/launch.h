#pragma once
// Bringing one server from a description to a ready connection: start the program (own
// session, piped streams, scrubbed environment) or open the HTTP session, then the handshake
// (initialize, notifications/initialized), the instructions and the tool listing. A failed
// launch leaves nothing running.
//
// Thread-safety: blocking; launches of different servers may run at the same time.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "local_mcp/internal/files.h"
#include "local_mcp/state.h"

namespace framework {
class App;
}

namespace local_mcp {

struct ServerConfig;

inline constexpr std::string_view kProtocolVersion = "2025-06-18";
inline constexpr std::string_view kClientName = "Ambrel Desktop";
inline constexpr std::string_view kClientVersion = "0.1.3";
inline constexpr std::size_t kMaxInstructionChars = 2048;

struct LaunchSpec {
  std::string id;  // runtime-table key ("test:<name>" for a test)
  std::string name;
  std::string command;
  std::vector<std::string> args;
  files::Pairs env;
  files::Pairs headers;
  std::optional<std::string> cwd;
  std::optional<std::string> url;
};

struct LaunchedServer {
  std::vector<McpTool> tools;
  std::optional<std::string> instructions;
  std::shared_ptr<Connection> connection;
  std::shared_ptr<std::atomic<bool>> tools_changed;
};

[[nodiscard]] base::Result<LaunchedServer> launch(LocalMcpState& state, framework::App& app, const LaunchSpec& spec);

// Trimmed, cut to 2048 characters, "<" before a letter or "/letter" turned into U+2039; none
// for a non-string or a blank text.
[[nodiscard]] std::optional<std::string> defuse_instructions(const nlohmann::json& value);

// The environment and header values of a stored server: from the keyring (a missing item gives
// ""), or a declared server's own pairs; dangerous variable names skipped.
struct LaunchValues {
  files::Pairs env;
  files::Pairs headers;
};
[[nodiscard]] base::Result<LaunchValues> gather_values(const ServerConfig& config);

}  // namespace local_mcp
