#pragma once
// Local MCP servers.
//
// Thread-safety: guards its own data.

#include <mutex>

namespace local_mcp {

struct LocalMcpState {
  std::mutex mutex;
};

}  // namespace local_mcp
