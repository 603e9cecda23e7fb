#pragma once
// The proxy a transfer's hop goes through when the choice is made here rather than by curl (so
// the address check knows whether it sees the proxy or the server): the request's own proxy with
// its own bypass list, else the environment's (http_proxy, https_proxy, all_proxy, no_proxy) as
// curl reads them.
//
// Thread-safety: reads the environment; safe from any thread while nobody sets it.

#include <optional>
#include <string>
#include <string_view>

namespace framework::net::internal {

// The proxy URL for a hop to `host` over `scheme`, empty for a direct connection.
[[nodiscard]] std::string chosen_proxy(const std::optional<std::string>& proxy,
                                       const std::optional<std::string>& no_proxy, std::string_view scheme,
                                       std::string_view host);

}  // namespace framework::net::internal
