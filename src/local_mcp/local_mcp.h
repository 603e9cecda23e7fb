#pragma once
// Local MCP servers.
//
// Thread-safety: guards its own data.

#include <mutex>

namespace local_mcp {

struct LocalMcpState {
  std::mutex mutex;
};

// Shuts every server connection down at exit. No MCP server runs in this build yet.
inline void stop_all_processes(LocalMcpState&) {}

}  // namespace local_mcp
