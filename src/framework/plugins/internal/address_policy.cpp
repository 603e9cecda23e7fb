/*
 * Decides whether a socket may connect to the address it was given. connect_refusal applies the
 * pinned address, the loopback rule and the local-address policy in that order, and the first that
 * objects supplies the failure text. The classification itself comes from base, so the host checks
 * and the socket checks share one view of what is local.
 */
#include "framework/plugins/internal/address_policy.h"

#include <sys/socket.h>

#include "base/net_address.h"

namespace framework::net {
namespace {

// What a socket is about to connect to.
base::AddressKind kind_of(const sockaddr* address) {
  auto found = base::socket_address_of(*address);
  return found ? base::classify_address(found->ip) : base::AddressKind::Public;
}

// The socket address holds the IP literal `ip`.
bool is_address(const sockaddr* address, const std::string& ip) {
  // False when either side cannot be parsed, so a pin that is no IP literal matches nothing.
  const auto found = base::socket_address_of(*address);
  const auto want = base::parse_ip_literal(ip);
  return found && want && found->ip == *want;
}

}  // namespace

bool is_refused_local_address(const sockaddr* address) {
  // Private ranges stay reachable: intranet servers are a normal target.
  switch (kind_of(address)) {
    case base::AddressKind::Unspecified:
    case base::AddressKind::ThisNetwork:
    case base::AddressKind::Loopback:
    case base::AddressKind::LinkLocal:
    case base::AddressKind::Metadata: return true;
    case base::AddressKind::Private:
    case base::AddressKind::Public: return false;
  }
  // Reached only by a value outside the cases above, which is refused.
  return true;
}

namespace internal {

bool is_loopback_literal(std::string_view host) {
  const base::HostClass found = base::classify_host(host);
  // The host must be in literal form; being classed as loopback is not enough.
  return found.form == base::HostClass::Form::Literal && found.is_loopback();
}

bool names_this_machine(std::string_view host) { return base::classify_host(host).is_localhost_name(); }

std::optional<std::string> connect_refusal(const Request& request, const HopRoute& hop, const sockaddr* address) {
  if (request.resolve_to && !hop.loopback_only && !hop.proxy_in_use && !request.connect_to_loopback &&
      !is_address(address, *request.resolve_to)) {
    return "error sending request for url (" + hop.url + "): the connection did not go to " + *request.resolve_to +
           "; refused";
  }
  // Has no exemption for a proxy or for connect_to_loopback.
  if (hop.loopback_only && kind_of(address) != base::AddressKind::Loopback)
    return "url " + hop.url + " names this machine but resolved to another address; refused";
  if (request.local_addresses == LocalAddresses::Refuse && !hop.proxy_in_use && !request.connect_to_loopback &&
      is_refused_local_address(address)) {
    return "error sending request for url (" + hop.url + "): " + std::string(kLocalAddressRefused);
  }
  return std::nullopt;
}

}  // namespace internal
}  // namespace framework::net
