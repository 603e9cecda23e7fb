#pragma once
// Stopping a preview server and reading its output: by entry name (and optionally project
// folder) through the registry, each a use of the server. The stop waits up to 5 s on
// base::clock() for the process to end; the logs read the newest lines, the slice the lines
// after a cursor.
//
// Thread-safety: blocking bodies for the blocking pool; the registry's lock only inside its own
// calls, a log ring's lock only while its lines are copied, never both at once.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "preview_servers/preview_servers.h"

namespace preview_servers {

inline constexpr std::chrono::seconds kStopWait{5};
inline constexpr std::uint32_t kDefaultLogLines = 50;
inline constexpr std::uint32_t kMaxLogLines = 200;
inline constexpr std::size_t kMaxSliceLines = 500;

struct ServerQuery {
  std::string name;
  std::optional<std::filesystem::path> folder;  // resolved
};

// The `folder` argument resolved against the code scope's roots, when given.
[[nodiscard]] base::Result<ServerQuery> server_query(const workspace_access::ScopedRoots& roots, std::string name,
                                                     const std::optional<std::string>& folder);

// JSON replies, keys in reply order.
[[nodiscard]] base::Result<std::string> stop_blocking(PreviewServerState& previews, terminals::DevServerState& dev,
                                                      const ServerQuery& query);
[[nodiscard]] base::Result<std::string> read_logs(PreviewServerState& previews, const ServerQuery& query,
                                                  std::optional<std::uint32_t> lines,
                                                  const std::optional<std::string>& grep);
[[nodiscard]] base::Result<std::string> read_log_slice(PreviewServerState& previews, const ServerQuery& query,
                                                       std::optional<std::uint64_t> cursor);

}  // namespace preview_servers
