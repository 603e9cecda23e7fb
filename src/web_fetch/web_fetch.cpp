#include "web_fetch/web_fetch.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace web_fetch {

namespace {

// Instance-metadata endpoints sit inside private ranges but hand out cloud credentials.
constexpr std::array<Ipv4, 4> kMetadataV4{
    {{169, 254, 169, 254}, {169, 254, 169, 253}, {169, 254, 170, 2}, {100, 100, 100, 200}}};
constexpr std::array<Ipv6, 2> kMetadataV6{{
    {0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54},
    {0xfd, 0x20, 0x00, 0xce, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54},
}};

}  // namespace

bool is_private_address(const Ipv4& a) {
  if (std::ranges::find(kMetadataV4, a) != kMetadataV4.end()) return false;
  return a[0] == 10 || a[0] == 127 || (a[0] == 100 && a[1] >= 64 && a[1] <= 127) || (a[0] == 169 && a[1] == 254) ||
         (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
}

bool is_private_address(const Ipv6& a) {
  const bool mapped =
      std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) && a[10] == 0xff && a[11] == 0xff;
  if (mapped) return is_private_address(Ipv4{a[12], a[13], a[14], a[15]});
  if (std::ranges::find(kMetadataV6, a) != kMetadataV6.end()) return false;
  const bool loopback = std::all_of(a.begin(), a.begin() + 15, [](std::uint8_t b) { return b == 0; }) && a[15] == 1;
  return loopback || (a[0] & 0xfe) == 0xfc || (a[0] == 0xfe && (a[1] & 0xc0) == 0x80);
}

bool is_private_address(const sockaddr& address) {
  if (address.sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, &address, sizeof in);
    Ipv4 bytes;
    std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
    return is_private_address(bytes);
  }
  if (address.sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &address, sizeof in6);
    Ipv6 bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
    return is_private_address(bytes);
  }
  return false;
}

}  // namespace web_fetch
