#pragma once
// Which addresses a transfer's hop may connect to, judged by the one address classifier
// (base/net_address.h): a host that names this machine goes to loopback only, a pinned address
// must be the one connected, and LocalAddresses::Refuse keeps a name off this machine's and the
// link's addresses unless a proxy or the test loopback port carries the connection.
//
// Thread-safety: pure functions; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "framework/plugins/http_client.h"

namespace framework::net::internal {

// The host is an IP literal of a loopback address.
[[nodiscard]] bool is_loopback_literal(std::string_view host);
// The host is "localhost" or a name under it: this machine, whatever DNS would make of it.
[[nodiscard]] bool names_this_machine(std::string_view host);

// What one hop knows when its socket is about to be opened.
struct HopRoute {
  const std::string& url;
  bool loopback_only = false;  // the host names this machine
  bool proxy_in_use = false;   // the socket goes to the proxy, not to the host
};

// The failure text of a connection to `address` that `request` does not allow on this hop;
// nullopt lets it go ahead.
[[nodiscard]] std::optional<std::string> connect_refusal(const Request& request, const HopRoute& hop,
                                                         const sockaddr* address);

}  // namespace framework::net::internal
