#pragma once
// Small queries about the machine: the proxy for a URL (none is ever looked up: both fields
// null), the physical memory in bytes, and the seconds since the user's last input.
//
// Thread-safety: stateless apart from the idle source, which serialises itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/idle/idle.h"

namespace os_services {

struct ProxyResolution {
  std::optional<std::string> proxy_url;  // "proxyUrl"
  std::optional<std::string> no_proxy;   // "noProxy"
};

// The system's proxy settings are not consulted; callers go direct.
[[nodiscard]] ProxyResolution resolve_system_proxy(std::string_view url);
// {"proxyUrl":…,"noProxy":…}, keys in that order.
[[nodiscard]] std::string to_json(const ProxyResolution& r);

}  // namespace os_services

namespace os_services {

// Exact bytes of physical memory; nullopt when the system cannot tell.
[[nodiscard]] std::optional<std::uint64_t> total_memory_bytes();

inline constexpr std::string_view kIdleUnavailable = "Leerlaufzeit nicht verfügbar";
// A finite, non-negative value unchanged (-0 as 0); anything else is kIdleUnavailable.
[[nodiscard]] base::Result<double> system_idle_seconds(platform::idle::IdleSource& source);

}  // namespace os_services
