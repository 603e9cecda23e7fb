#pragma once
// The rules for server addresses and extra HTTP headers, applied wherever one enters: the
// editor, the connection test, the HTTP transport, the organisation list, the declaration
// reader. Pure functions.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url.h"

namespace local_mcp::http {

inline constexpr std::size_t kMaxAddressChars = 2048;
inline constexpr std::size_t kMaxHeaders = 32;
inline constexpr std::size_t kMaxHeaderName = 128;
inline constexpr std::size_t kMaxHeaderValue = 8192;

// The trimmed address parsed by the WHATWG rules, fragment removed, a bracketed IPv6 host in
// its compressed form (its href() is what the editor stores); the German message of the first
// rule it breaks.
[[nodiscard]] base::Result<base::Url> parse_server_url(std::string_view address);
// Lower case, without IPv6 brackets (the address compressed) and trailing dots; none when it
// does not parse or has no host.
[[nodiscard]] std::optional<std::string> host_of(std::string_view address);
// The address's host names this machine, as base::is_loopback_host judges it.
[[nodiscard]] bool is_loopback_host(std::string_view address);
[[nodiscard]] bool is_valid_header_name(std::string_view name);
[[nodiscard]] bool is_valid_header_value(std::string_view value);

}  // namespace local_mcp::http

namespace local_mcp {

// Header name → value, none for "keep the stored value" (not tested).
using HeaderInput = std::map<std::string, std::optional<std::string>>;
// At most 32 entries, then every name, then every present value.
[[nodiscard]] base::Status validate_headers(const HeaderInput& headers);

}  // namespace local_mcp
