#pragma once
// What a proxy's start hands the forwarding of its inner server, and that forwarding.
//
// Thread-safety: requests are forwarded on the inner server's connection threads; the shared
// pieces are safe from any thread (the jar and the token store lock themselves, the console slot
// is Guarded); stop from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/wake_fd.h"
#include "framework/plugins/http_server.h"
#include "preview_inspect/inspect_proxy.h"
#include "web_fetch/web_fetch.h"

namespace preview_inspect {

struct ForwardInputs {
  std::string origin;                              // the upstream origin, the proxy's key
  std::optional<web_fetch::SocketAddress> pinned;  // network proxies only
  std::shared_ptr<ClearableJar> jar;               // network proxies only: strict
  std::shared_ptr<NavTokens> nav_tokens;           // network proxies only
  std::uint16_t front_port = 0;
  std::shared_ptr<ConsoleSlot> console;
  std::string console_token;  // 32 lowercase hex digits, new for every start
  // Set by shut_down before the server is shut: every wait on the upstream ends, so no
  // connection thread the server joins waits on a hung upstream.
  std::shared_ptr<base::CancelFlag> stopping;
};

// The forwarding of one proxy's inner server: each request is checked, admitted and sent
// upstream on its own connection's thread, at most kMaxRequestsAtOnce at once; its answer passes
// back under the header policy, HTML pages getting the page scripts. A loopback upstream is
// reached over a kept-alive connection of each client connection; a network one through the HTTP
// client.
class Forwarding {
 public:
  // Fails when the origin is no URL.
  [[nodiscard]] static base::Result<std::shared_ptr<Forwarding>> make(ForwardInputs inputs);
  // For the inner server's options: a handler for each of its connections.
  [[nodiscard]] std::function<framework::net::RequestHandler()> per_connection() const;
  // Cancels the upstream transfers in flight and ends the waits for a request slot; a request
  // after it is closed unanswered. Set `stopping` too, for the loopback connections' waits.
  void stop();

  struct Loop;
  explicit Forwarding(std::shared_ptr<Loop> loop) : loop_(std::move(loop)) {}

 private:
  std::shared_ptr<Loop> loop_;
};

}  // namespace preview_inspect
