#pragma once
// The system proxy for an outgoing request, as GIO's default resolver names it: it follows the
// desktop's proxy settings (GSettings under GNOME) and otherwise the environment, per URL, with
// the desktop's own bypass list applied. The environment's no_proxy list comes along as the
// bypass list of whatever proxy is named.
//
// Thread-safety: any thread. A lookup blocks (a configuration script may be fetched): call it on
// the blocking pool, never on the main thread or an Asio worker.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::proxies {

struct Resolution {
  std::optional<std::string> proxy_url;  // scheme, host and port; absent: none named, go direct
  std::optional<std::string> no_proxy;   // hosts that bypass it, comma-separated
};

// Never fails: a lookup that fails names no proxy.
[[nodiscard]] Resolution system_proxy_for(std::string_view url);

// The first of the resolver's answers in the HTTP library's terms ("direct://" is none; a SOCKS
// proxy of unnamed version is SOCKS5 with the proxy resolving names, as GIO would use it).
[[nodiscard]] std::optional<std::string> first_proxy(const std::vector<std::string>& answers);

}  // namespace platform::proxies
