/*
 * Answers small questions about the machine, checking what the system reports before passing it
 * on.
 */
#include "os_services/system_queries.h"

#include <sys/sysinfo.h>

#include <cmath>

#include <nlohmann/json.hpp>

namespace os_services {

ProxyResolution resolve_system_proxy(std::string_view) { return {}; }

std::string to_json(const ProxyResolution& r) {
  // The ordered type matters: plain json sorts its keys and would put noProxy first.
  nlohmann::ordered_json out;
  out["proxyUrl"] = r.proxy_url ? nlohmann::ordered_json(*r.proxy_url) : nlohmann::ordered_json(nullptr);
  out["noProxy"] = r.no_proxy ? nlohmann::ordered_json(*r.no_proxy) : nlohmann::ordered_json(nullptr);
  return out.dump();
}

}  // namespace os_services

namespace os_services {

std::optional<std::uint64_t> total_memory_bytes() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return std::nullopt;
  // totalram counts units of mem_unit bytes: 4194304 units of 4096 make 17179869184. Both are
  // widened first so that the product is computed in 64 bits.
  std::uint64_t bytes = std::uint64_t(info.totalram) * std::uint64_t(info.mem_unit);
  if (bytes == 0) return std::nullopt;
  return bytes;
}

base::Result<double> system_idle_seconds(platform::idle::IdleSource& source) {
  auto seconds = source.seconds_since_input();
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0.0) return base::fail(std::string(kIdleUnavailable));
  return *seconds == 0.0 ? 0.0 : *seconds;
}

}  // namespace os_services
