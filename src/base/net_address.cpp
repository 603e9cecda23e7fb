/*
 * Sorts IP addresses and host names into kinds such as loopback, private or metadata, and converts
 * addresses to and from text and socket structures. classify_host decides whether a host is a
 * literal or a name; HostClass::kind then sends a literal through classify_address, which picks
 * the IPv4 or IPv6 rules. Nothing here resolves a name, so an ordinary one has no kind.
 */
#include "base/net_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "base/ascii.h"

namespace base {
namespace {

// Instance-metadata endpoints hand out cloud credentials to whoever asks from inside.
constexpr std::array<Ipv4, 4> kMetadataV4{
    {{169, 254, 169, 254}, {169, 254, 169, 253}, {169, 254, 170, 2}, {100, 100, 100, 200}}};
constexpr std::array<Ipv6, 2> kMetadataV6{{
    {0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54},
    {0xfd, 0x20, 0x00, 0xce, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54},
}};

bool all_zero(auto first, auto last) {
  return std::all_of(first, last, [](std::uint8_t b) { return b == 0; });
}

// The order matters: the metadata addresses also lie in the link-local and private ranges tested
// below, and would be reported as those if looked up later.
AddressKind classify(const Ipv4& a) {
  if (std::ranges::find(kMetadataV4, a) != kMetadataV4.end()) return AddressKind::Metadata;
  if (a[0] == 0) return all_zero(a.begin(), a.end()) ? AddressKind::Unspecified : AddressKind::ThisNetwork;
  if (a[0] == 127) return AddressKind::Loopback;
  if (a[0] == 169 && a[1] == 254) return AddressKind::LinkLocal;
  if (a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168) ||
      (a[0] == 100 && a[1] >= 64 && a[1] <= 127))
    return AddressKind::Private;
  return AddressKind::Public;
}

AddressKind classify(const Ipv6& a) {
  if (auto v4 = mapped_ipv4(a)) return classify(*v4);
  // Must precede the Private test, which matches these fd addresses too.
  if (std::ranges::find(kMetadataV6, a) != kMetadataV6.end()) return AddressKind::Metadata;
  if (all_zero(a.begin(), a.begin() + 15)) {
    if (a[15] == 0) return AddressKind::Unspecified;
    if (a[15] == 1) return AddressKind::Loopback;
  }
  // The mask drops the lowest bit, so both fc and fd match.
  if ((a[0] & 0xfe) == 0xfc) return AddressKind::Private;
  // Only the top ten bits count: fe80 through febf.
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return AddressKind::LinkLocal;
  return AddressKind::Public;
}

}  // namespace

AddressKind classify_address(const IpAddress& address) {
  return std::visit([](const auto& a) { return classify(a); }, address);
}

bool is_loopback_address(const IpAddress& address) { return classify_address(address) == AddressKind::Loopback; }

std::optional<Ipv4> mapped_ipv4(const Ipv6& a) {
  if (!all_zero(a.begin(), a.begin() + 10) || a[10] != 0xff || a[11] != 0xff) return std::nullopt;
  return Ipv4{a[12], a[13], a[14], a[15]};
}

std::optional<IpAddress> parse_ip_literal(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  Ipv4 v4;
  if (::inet_pton(AF_INET, s.c_str(), v4.data()) == 1) return v4;
  Ipv6 v6;
  if (::inet_pton(AF_INET6, s.c_str(), v6.data()) == 1) return v6;
  return std::nullopt;
}

std::string ip_text(const IpAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (const auto* v4 = std::get_if<Ipv4>(&address))
    ::inet_ntop(AF_INET, v4->data(), text, sizeof text);
  else
    ::inet_ntop(AF_INET6, std::get<Ipv6>(address).data(), text, sizeof text);
  return text;
}

// `address` must head a structure as large as its family implies, because that many bytes are
// copied. Copying avoids reading through a cast pointer, and ports come back in host order.
std::optional<SocketAddress> socket_address_of(const sockaddr& address) {
  if (address.sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, &address, sizeof in);
    Ipv4 bytes;
    std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
    return SocketAddress{bytes, ntohs(in.sin_port)};
  }
  if (address.sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &address, sizeof in6);
    Ipv6 bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
    return SocketAddress{bytes, ntohs(in6.sin6_port)};
  }
  return std::nullopt;
}

bool HostClass::is_localhost_name() const {
  // The plain comparison relies on classify_host having lowered the name and cut its ending dots.
  // The dot in ".localhost" keeps "notlocalhost" out.
  return form == Form::Name && (name == "localhost" || name.ends_with(".localhost"));
}

// An empty kind compares unequal, so a name that is not a localhost name gives false.
bool HostClass::is_loopback() const { return kind() == AddressKind::Loopback; }

std::optional<AddressKind> HostClass::kind() const {
  if (form == Form::Literal) return classify_address(*address);
  if (is_localhost_name()) return AddressKind::Loopback;
  return std::nullopt;
}

HostClass classify_host(std::string_view host) {
  HostClass out;
  if (host.starts_with('[') || host.ends_with(']')) {
    if (host.size() < 2 || !host.starts_with('[') || !host.ends_with(']')) return out;
    Ipv6 v6;
    if (::inet_pton(AF_INET6, std::string(host.substr(1, host.size() - 2)).c_str(), v6.data()) != 1) return out;
    out.form = HostClass::Form::Literal;
    out.address = v6;
    return out;
  }
  if (auto literal = parse_ip_literal(host)) {
    out.form = HostClass::Form::Literal;
    out.address = *literal;
    return out;
  }
  std::string_view bare = host;
  while (bare.ends_with('.')) bare.remove_suffix(1);
  // An empty host, or one made only of dots, also returns the default.
  if (bare.empty()) return out;
  // "127.0.0.1." is the address, as a URL parser and the resolver read it.
  Ipv4 v4;
  // Tried only if a dot was cut; otherwise parse_ip_literal has already refused the same text.
  if (bare.size() < host.size() && ::inet_pton(AF_INET, std::string(bare).c_str(), v4.data()) == 1) {
    out.form = HostClass::Form::Literal;
    out.address = v4;
    return out;
  }
  out.form = HostClass::Form::Name;
  out.name = ascii_lower(bare);
  out.ending_dot = bare.size() < host.size();
  return out;
}

bool is_loopback_host(std::string_view host) { return classify_host(host).is_loopback(); }

}  // namespace base
