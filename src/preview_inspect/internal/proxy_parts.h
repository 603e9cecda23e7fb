#pragma once
// What a proxy's start hands the forwarding loop of its inner server.
//
// Thread-safety: the loop runs on its own thread of the proxy; the shared pieces are safe from
// any thread (the jar and the token store lock themselves, the console slot is Guarded).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/wake_fd.h"
#include "preview_inspect/inspect_proxy.h"
#include "web_fetch/web_fetch.h"

namespace framework::net {
class HttpServer;
}

namespace inspect_proxy {

struct ForwardInputs {
  std::shared_ptr<framework::net::HttpServer> server;  // the inner server; its sequence ends at shut-down
  std::string origin;                                  // the upstream origin, the proxy's key
  std::optional<web_fetch::SocketAddress> pinned;      // network proxies only
  std::shared_ptr<ClearableJar> jar;                   // network proxies only: strict
  std::shared_ptr<NavTokens> nav_tokens;               // network proxies only
  std::uint16_t front_port = 0;
  std::shared_ptr<ConsoleSlot> console;
  std::string console_token;  // 32 lowercase hex digits, new for every start
  // Set by shut_down before the server is unblocked: upstream transfers still running are
  // cancelled, so the loop's return never waits on a hung upstream.
  std::shared_ptr<base::CancelFlag> stopping;
};

// Serves the inner server's requests, at most 16 at once beside the loop, until its sequence
// ends; returns once every request it took has ended.
void serve_proxy_loop(ForwardInputs inputs);

}  // namespace inspect_proxy
