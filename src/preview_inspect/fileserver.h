#pragma once
// The loopback file server that shows workspace files in browsers, lane by lane. Until the
// server itself lands, the state only holds its reserved port and the scopes' tokens, and
// file_loopback_url forms the URL a file will have on it.
//
// Thread-safety: FileServerState's reservation sits behind its own lock.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "workspace_core/scope.h"

namespace framework {
class App;
}
namespace zorivu {
class ZorivuState;
}

namespace fileserver {

struct Reservation {
  base::UniqueFd reserved_socket;  // bound to 127.0.0.1, not listening: keeps the port ours
  std::uint16_t port = 0;
  std::array<std::string, 2> tokens;  // by scope, made on first use
};

struct FileServerState {
  base::Guarded<Reservation> reservation;

  FileServerState() = default;
  FileServerState(const FileServerState&) = delete;
  FileServerState& operator=(const FileServerState&) = delete;
};

// "http://127.0.0.1:{port}/{scope token}/{percent-encoded path}" of a file inside the scope's
// granted folders (the strict resolution; its refusal text otherwise). `editor_lane` is false for
// the preview lane.
[[nodiscard]] base::Result<std::string> file_loopback_url(framework::App& app, const zorivu::ZorivuState& access,
                                                          FileServerState& state, zorivu::Scope scope, bool editor_lane,
                                                          std::string_view path);

}  // namespace fileserver
