// Stand-ins until the forwarding, relays, jar and window land.
#include "framework/plugins/http_server.h"
#include "preview_inspect/internal/proxy_dispatch.h"
#include "preview_inspect/internal/proxy_parts.h"
#include "preview_inspect/internal/proxy_record.h"

namespace inspect_proxy {

class ClearableJar {};
class RelayRegistry {};

std::shared_ptr<ClearableJar> make_jar(std::shared_ptr<std::atomic<bool>>) { return std::make_shared<ClearableJar>(); }
void clear_jar(ClearableJar&) {}
std::shared_ptr<RelayRegistry> make_relay_registry() { return std::make_shared<RelayRegistry>(); }
void shut_relays(RelayRegistry&) {}
void close_window_of(framework::App&, std::uint16_t) {}

void serve_proxy_loop(ForwardInputs inputs) {
  while (auto exchange = inputs.server->next()) {
  }
}

void dispatch_connection(ConnectionInputs) {}

}  // namespace inspect_proxy
