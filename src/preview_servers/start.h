#pragma once
// Starting a preview server named in a project's ".ambrel/launch.json": the entry is looked up
// in the searched folders, a running server of it is reused, at most five run per project, the
// working folder and the program are resolved inside the granted folders, a port is picked
// (a fresh one per attempt, or the entry's own after checking nobody holds it), the process is
// started as a dev server and registered, and the readiness wait decides the reply. A server
// that ends with an address-in-use complaint right after its start gets another port, three
// attempts in all.
//
// Thread-safety: blocks its thread for up to about two minutes; the registry's lock is taken only
// for lookups, the count and the insert, never while files are read, ports tested or the
// process started.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "preview_servers/preview_servers.h"
#include "preview_servers/internal/readiness.h"

namespace workspace_access {
class ScopedRoots;
}

namespace preview_servers {

inline constexpr std::size_t kMaxLaunchFileBytes = 262144;
inline constexpr std::size_t kMaxServersPerProject = 5;
inline constexpr int kMaxAttempts = 3;

[[nodiscard]] base::Result<PreviewStartResult> start_blocking(const workspace_access::ScopedRoots& roots,
                                                              terminals::DevServerState& dev,
                                                              PreviewServerState& previews, std::string_view name,
                                                              const std::optional<std::string>& folder);

}  // namespace preview_servers
