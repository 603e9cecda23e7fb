#pragma once
// One running proxy as the proxies map holds it, and the pieces it owns.
//
// Thread-safety: the map's lock guards the record; its shared parts lock themselves.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/thread_group.h"
#include "base/wake_fd.h"
#include "preview_inspect/inspect_proxy.h"
#include "web_fetch/web_fetch.h"

namespace framework::net {
class HttpServer;
}

namespace preview_inspect {

class Forwarding;  // internal/proxy_parts.h

struct RunningProxy {
  std::optional<web_fetch::SocketAddress> pinned;  // network proxies only
  std::shared_ptr<Forwarding> forwarding;          // the inner server's requests
  std::shared_ptr<framework::net::HttpServer> server;
  std::shared_ptr<base::CancelFlag> stop_flag;  // ends the front loop; cancels forwarding
  std::shared_ptr<ConsoleSlot> console;
  std::shared_ptr<ClearableJar> jar;      // network proxies only
  std::shared_ptr<NavTokens> nav_tokens;  // network proxies only
  std::shared_ptr<RelayRegistry> relays;  // every socket of the proxy's connections
  std::uint16_t front_port = 0;
  std::uint16_t inner_port = 0;
  // The front loop and its connections; joined by shut_down.
  std::unique_ptr<base::ThreadGroup> threads;
};

}  // namespace preview_inspect
