#pragma once
// Fetching from this device and the company network: whether an address lies there.
//
// Thread-safety: pure functions, safe from any thread.

#include <array>
#include <cstdint>

struct sockaddr;

namespace web_fetch {

using Ipv4 = std::array<std::uint8_t, 4>;
using Ipv6 = std::array<std::uint8_t, 16>;

// Loopback, the private ranges (10/8, 172.16/12, 192.168/16, fc00::/7), shared address space
// (100.64/10) and link-local (169.254/16, fe80::/10); never a cloud metadata address. An
// IPv4-mapped IPv6 address is judged as its IPv4 address.
[[nodiscard]] bool is_private_address(const Ipv4& address);
[[nodiscard]] bool is_private_address(const Ipv6& address);
// An AF_INET or AF_INET6 address; false for every other family.
[[nodiscard]] bool is_private_address(const sockaddr& address);

}  // namespace web_fetch
