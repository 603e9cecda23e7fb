#include "web_fetch/web_fetch.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "base/ascii.h"
#include "base/url.h"

namespace web_fetch {

namespace {

// Instance-metadata endpoints sit inside private ranges but hand out cloud credentials.
constexpr std::array<Ipv4, 4> kMetadataV4{
    {{169, 254, 169, 254}, {169, 254, 169, 253}, {169, 254, 170, 2}, {100, 100, 100, 200}}};
constexpr std::array<Ipv6, 2> kMetadataV6{{
    {0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54},
    {0xfd, 0x20, 0x00, 0xce, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54},
}};

bool zero(auto first, auto last) {
  return std::all_of(first, last, [](std::uint8_t b) { return b == 0; });
}

// ::ffff:a.b.c.d as a.b.c.d.
std::optional<Ipv4> mapped_v4(const Ipv6& a) {
  if (!zero(a.begin(), a.begin() + 10) || a[10] != 0xff || a[11] != 0xff) return std::nullopt;
  return Ipv4{a[12], a[13], a[14], a[15]};
}

std::optional<SocketAddress> from_sockaddr(const sockaddr& address) {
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

// "localhost" and "*.localhost", any case, any number of ending dots.
bool is_loopback_name(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  const std::string name = base::ascii_lower(host);
  return name == "localhost" || name.ends_with(".localhost");
}

}  // namespace

bool is_private_address(const Ipv4& a) {
  if (std::ranges::find(kMetadataV4, a) != kMetadataV4.end()) return false;
  return a[0] == 10 || a[0] == 127 || (a[0] == 100 && a[1] >= 64 && a[1] <= 127) || (a[0] == 169 && a[1] == 254) ||
         (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
}

bool is_private_address(const Ipv6& a) {
  if (auto v4 = mapped_v4(a)) return is_private_address(*v4);
  if (std::ranges::find(kMetadataV6, a) != kMetadataV6.end()) return false;
  const bool loopback = zero(a.begin(), a.begin() + 15) && a[15] == 1;
  return loopback || (a[0] & 0xfe) == 0xfc || (a[0] == 0xfe && (a[1] & 0xc0) == 0x80);
}

bool is_private_address(const IpAddress& address) {
  return std::visit([](const auto& a) { return is_private_address(a); }, address);
}

bool is_private_address(const sockaddr& address) {
  auto a = from_sockaddr(address);
  return a && is_private_address(a->ip);
}

bool is_loopback(const IpAddress& address) {
  if (const auto* v4 = std::get_if<Ipv4>(&address)) return (*v4)[0] == 127;
  const auto& v6 = std::get<Ipv6>(address);
  if (auto v4 = mapped_v4(v6)) return (*v4)[0] == 127;
  return zero(v6.begin(), v6.begin() + 15) && v6[15] == 1;
}

bool is_unspecified(const IpAddress& address) {
  return std::visit([](const auto& a) { return zero(a.begin(), a.end()); }, address);
}

std::optional<IpAddress> parse_ip_literal(std::string_view text) {
  const std::string s(text);
  Ipv4 v4;
  if (::inet_pton(AF_INET, s.c_str(), v4.data()) == 1) return v4;
  Ipv6 v6;
  if (::inet_pton(AF_INET6, s.c_str(), v6.data()) == 1) return v6;
  return std::nullopt;
}

std::string address_text(const IpAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (const auto* v4 = std::get_if<Ipv4>(&address))
    ::inet_ntop(AF_INET, v4->data(), text, sizeof text);
  else
    ::inet_ntop(AF_INET6, std::get<Ipv6>(address).data(), text, sizeof text);
  return text;
}

base::Result<std::vector<SocketAddress>> resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (parse_ip_literal(host)) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
    return base::fail(::gai_strerror(rc));
  std::vector<SocketAddress> out;
  for (const addrinfo* at = found; at; at = at->ai_next) {
    if (auto a = at->ai_addr ? from_sockaddr(*at->ai_addr) : std::nullopt) out.push_back(*a);
  }
  ::freeaddrinfo(found);
  return out;
}

std::expected<std::vector<SocketAddress>, AddressRefusal> private_addresses(const base::Url& url,
                                                                            const Resolver& resolver) {
  using Kind = AddressRefusalKind;
  auto refuse = [](Kind kind, std::string why = {}) { return std::unexpected(AddressRefusal{kind, std::move(why)}); };
  if (!url.host) return refuse(Kind::NoHost);
  std::string_view host = *url.host;
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  const auto port = url.port ? url.port : base::default_port(url.scheme);
  if (!port) return refuse(Kind::NoPort);
  auto found = resolver(std::string(host), *port);
  if (!found) return refuse(Kind::ResolveFailed, found.error());
  if (found->empty()) return refuse(Kind::NoAddress);
  if (std::ranges::any_of(*found, [](const SocketAddress& a) { return is_unspecified(a.ip); }))
    return refuse(Kind::Unspecified);
  if (!std::ranges::all_of(*found, [](const SocketAddress& a) { return is_private_address(a.ip); }))
    return refuse(Kind::Public);
  const auto literal = parse_ip_literal(host);
  if ((is_loopback_name(host) || (literal && is_loopback(*literal))) &&
      !std::ranges::all_of(*found, [](const SocketAddress& a) { return is_loopback(a.ip); }))
    return refuse(Kind::NotThisDevice);
  return *std::move(found);
}

}  // namespace web_fetch
