#pragma once
// The one classifier of network addresses and host texts: what an IP address is (loopback,
// private, link-local, cloud metadata, unspecified, public) and what a host text names (an
// address literal, a localhost name, another name). Every rule about which hosts a caller
// reaches, treats as this machine or keeps away from a proxy is made on these answers; the
// rule itself stays with the caller.
//
// Thread-safety: pure functions, safe from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

struct sockaddr;

namespace base {

using Ipv4 = std::array<std::uint8_t, 4>;
using Ipv6 = std::array<std::uint8_t, 16>;
using IpAddress = std::variant<Ipv4, Ipv6>;

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

enum class AddressKind {
  Unspecified,  // 0.0.0.0 and ::
  ThisNetwork,  // the rest of 0.0.0.0/8: no peer has such an address
  Loopback,     // 127.0.0.0/8 and ::1
  Private,      // 10/8, 172.16/12, 192.168/16, the shared space 100.64/10 and fc00::/7
  LinkLocal,    // 169.254/16 and fe80::/10
  Metadata,     // the cloud instance-metadata endpoints, which lie inside link-local or private ranges
  Public,       // everything else, multicast and broadcast included
};

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is judged as a.b.c.d; no other IPv6 form is
// unwrapped (the IPv4-compatible ::a.b.c.d, NAT64 and 6to4 addresses are judged as IPv6).
[[nodiscard]] AddressKind classify_address(const IpAddress& address);
[[nodiscard]] bool is_loopback_address(const IpAddress& address);
// a.b.c.d of ::ffff:a.b.c.d.
[[nodiscard]] std::optional<Ipv4> mapped_ipv4(const Ipv6& address);

// An IPv4 (dotted quad) or IPv6 literal without brackets, as inet_pton reads it.
[[nodiscard]] std::optional<IpAddress> parse_ip_literal(std::string_view text);
// "10.0.0.8", "::1", "::ffff:127.0.0.1": the address without brackets.
[[nodiscard]] std::string ip_text(const IpAddress& address);
// The address and port of an AF_INET or AF_INET6 socket address; none for any other family.
[[nodiscard]] std::optional<SocketAddress> socket_address_of(const sockaddr& address);

// What a host text names. A text in brackets is an IPv6 literal or nothing; other texts are an
// address literal (ending dots allowed after an IPv4 one) or a name, compared in ASCII lower case
// without its ending dots.
struct HostClass {
  enum class Form { None, Name, Literal };
  Form form = Form::None;
  std::string name;                  // Name: lower case, ending dots removed
  bool ending_dot = false;           // Name: the text ended with one or more dots
  std::optional<IpAddress> address;  // Literal

  // "localhost" or a name below it ("app.localhost"), which name this machine wherever they
  // are resolved.
  [[nodiscard]] bool is_localhost_name() const;
  // A loopback literal or a localhost name.
  [[nodiscard]] bool is_loopback() const;
  // A literal's kind, Loopback for a localhost name; none for other names and for nothing.
  [[nodiscard]] std::optional<AddressKind> kind() const;
};
[[nodiscard]] HostClass classify_host(std::string_view host);
// classify_host(host).is_loopback().
[[nodiscard]] bool is_loopback_host(std::string_view host);

}  // namespace base
