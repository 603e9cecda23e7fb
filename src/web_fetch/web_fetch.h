#pragma once
// Fetching from this device and the company network: whether an address lies there, the
// resolution of a URL's host that admits only such addresses, and the page fetch for the model.
//
// Thread-safety: pure functions, safe from any thread; private_addresses and fetch_blocking block
// on name resolution and the network and run on the blocking pool only.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/net_address.h"
#include "base/result.h"

struct sockaddr;

namespace base {
struct Url;
}

namespace web_fetch {

using Ipv4 = base::Ipv4;
using Ipv6 = base::Ipv6;
using IpAddress = base::IpAddress;
using SocketAddress = base::SocketAddress;

// On this device or in the company network: loopback, the private ranges (10/8, 172.16/12,
// 192.168/16, fc00::/7), shared address space (100.64/10) and link-local (169.254/16, fe80::/10),
// as base::classify_address judges them; never a cloud metadata address. An IPv4-mapped IPv6
// address is judged as its IPv4 address.
[[nodiscard]] bool is_private_address(const IpAddress& address);
// An AF_INET or AF_INET6 address; false for every other family.
[[nodiscard]] bool is_private_address(const sockaddr& address);

// Every address of host:port in the resolver's order (AF_INET and AF_INET6 only), or the
// resolver's error text. An IP literal is taken as it is, without a lookup.
using Resolver = std::function<base::Result<std::vector<SocketAddress>>(const std::string& host, std::uint16_t port)>;
[[nodiscard]] base::Result<std::vector<SocketAddress>> resolve(const std::string& host, std::uint16_t port);

enum class AddressRefusalKind { NoHost, NoPort, ResolveFailed, NoAddress, Unspecified, Public, NotThisDevice };
struct AddressRefusal {
  AddressRefusalKind kind = AddressRefusalKind::NoHost;
  std::string resolver_error;  // ResolveFailed only
};

// The URL's host and port resolved, when every address is private and a loopback name or
// literal gave loopback addresses only; the addresses in resolver order, the first to connect to.
[[nodiscard]] std::expected<std::vector<SocketAddress>, AddressRefusal> private_addresses(
    const base::Url& url, const Resolver& resolver = resolve);

// The page fetch for the model: http(s) only, every hop's address private and connected to as it
// was checked, same-origin redirects followed (at most 5), the body as Markdown (HTML) or as it is
// (other text), cut to a number of characters. Every refusal and failure is one English sentence.
struct FetchUrlOutcome {
  std::string url;  // the last URL fetched, normalised
  std::uint16_t status = 0;
  std::optional<std::string> content_type;  // lower-cased, parameters kept
  std::string content;
  bool truncated = false;
  std::uint64_t total_chars = 0;           // characters of the whole text
  std::optional<std::string> redirect_to;  // a redirect to another origin that ended the fetch
};

inline constexpr std::uint32_t kDefaultMaxChars = 50'000;
inline constexpr std::uint32_t kMostMaxChars = 100'000;
inline constexpr std::size_t kMaxBody = 10 * 1024 * 1024;

// The character limit of a call: 50,000 when absent, then 1 to 100,000.
[[nodiscard]] std::uint32_t effective_max_chars(std::optional<std::uint32_t> asked);
// A content type (lower-cased) that is text: "text/…", or naming json, xml, javascript or yaml.
[[nodiscard]] bool is_text_type(std::string_view content_type);
[[nodiscard]] base::Result<FetchUrlOutcome> fetch_blocking(std::string_view url, std::uint32_t max_chars,
                                                           const Resolver& resolver = resolve);
// The outcome as the command answers it: its keys in a fixed order.
[[nodiscard]] std::string outcome_json(const FetchUrlOutcome& outcome);

}  // namespace web_fetch
