#pragma once
// The loopback file server that shows files of the granted folders in the front end's web views:
// listeners on 127.0.0.1 (and [::1] at the same port when it can), a port no earlier network
// preview had, Host and service-worker checks, a random scope token as the first path segment of
// every file URL, the console endpoint of the page recorders and the inspector host page. It
// starts on first use and runs until the process ends.
//
// Threads: one accept loop per listener, each with at most 16 "preview-fileserver" workers (kept
// for the next request once started), all owned by the running server and joined when the state
// goes at exit.
// Thread-safety: the state's server slot and page keys sit behind their own locks; the page-keys
// lock is never taken while the slot lock is held.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/guarded.h"
#include "base/result.h"
#include "workspace_core/scope.h"

namespace framework {
class App;
namespace net {
class Exchange;
}
}  // namespace framework
namespace workspace_access {
class ZorivuState;
}

namespace preview_inspect {

enum class FileLane { preview = 0, editor = 1 };

// Scope token to scope: what each accept loop serves (the lane is not kept).
using ServingMap = std::map<std::string, workspace_core::Scope, std::less<>>;

class RunningServer;

struct StartedServer {
  std::uint16_t port = 0;
  std::string token;
};

class FileServerState {
 public:
  FileServerState();
  ~FileServerState();
  FileServerState(const FileServerState&) = delete;
  FileServerState& operator=(const FileServerState&) = delete;

  // Starts the server on first use; the port and the pair's scope token.
  [[nodiscard]] base::Result<StartedServer> ensure_started(framework::App& app, workspace_core::Scope scope,
                                                           FileLane lane);
  // Starts the server likewise; the port and the inspect token. "previewIpv6Taken" when [::1]
  // at the port stayed taken (a page there could pose as ours).
  [[nodiscard]] base::Result<StartedServer> ensure_inspect_host(framework::App& app);

  // The preview key a page request gives (its "__zorv_preview" piece, remembered per token) or
  // the one remembered for the token, else "default".
  [[nodiscard]] std::string preview_key_for_page(std::string_view target, std::string_view token);

  // Stops the server for good (at exit, before the states it reads go): its loops and workers
  // are joined and later uses fail.
  void shutdown();

  // 0: [::1] listens too; 1: no IPv6 loopback here; 2: [::1] at the port stayed taken. None
  // before the start.
  [[nodiscard]] std::optional<std::uint8_t> ipv6_status();

 private:
  base::Result<RunningServer*> running(framework::App& app);

  base::Guarded<std::map<std::string, std::string, std::less<>>> page_keys_;
  struct Slot {
    std::unique_ptr<RunningServer> server;
    bool closed = false;
  };
  base::Guarded<Slot> slot_;
};

// "http://127.0.0.1:{port}/{scope token}{percent-encoded canonical path}" of a regular file
// inside the scope's granted folders; starts the server on first use.
[[nodiscard]] base::Result<std::string> file_loopback_url(framework::App& app,
                                                          const workspace_access::ZorivuState& access,
                                                          FileServerState& state, workspace_core::Scope scope,
                                                          FileLane lane, std::string_view path);

struct TokenSplit {
  std::string_view token;
  workspace_core::Scope scope;
  std::string_view rest;  // begins with "/"
};
// The scope token that begins a request path, its scope and the rest.
[[nodiscard]] std::optional<TokenSplit> split_scope_token(std::string_view path, const ServingMap& serving);

// One file request, answered here (Host and service-worker checks already passed).
void respond_with_file(framework::App& app, framework::net::Exchange exchange, const ServingMap& serving);

// A decimal number of ASCII digits only that fits in 64 bits.
[[nodiscard]] std::optional<std::uint64_t> parse_digits(std::string_view text);

struct RangeOutcome {
  enum class Kind { full, partial, unsatisfiable } kind = Kind::full;
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};
// The outcome of a Range value for a file of `size` bytes.
[[nodiscard]] RangeOutcome range_outcome(std::optional<std::string_view> range, std::uint64_t size);

// The Content-Type of a file name by its extension.
[[nodiscard]] std::string_view content_type_for(std::string_view file_name);

}  // namespace preview_inspect
