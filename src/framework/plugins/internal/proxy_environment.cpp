/*
 * Picks the proxy for one hop and drops it when the host is on the bypass list. The proxy and its
 * list come from the same source: either both from the request or both from the environment.
 */
#include "framework/plugins/internal/proxy_environment.h"

#include <cstdlib>

#include "base/ascii.h"
#include "base/trim.h"

namespace framework::net::internal {
namespace {

std::string env_value(const char* lower, const char* upper) {
  const char* v = std::getenv(lower);
  // A variable that is set but empty counts as unset; a null `upper` means there is no second name
  // to try.
  if ((!v || !*v) && upper) v = std::getenv(upper);
  return v ? std::string(v) : std::string();
}

// The proxy the environment names for a scheme, as curl reads it.
std::string env_proxy(std::string_view scheme) {
  // HTTP_PROXY in capitals is not read, because CGI servers fill that name from a request's Proxy
  // header.
  std::string p = scheme == "https" ? env_value("https_proxy", "HTTPS_PROXY") : env_value("http_proxy", nullptr);
  return p.empty() ? env_value("all_proxy", "ALL_PROXY") : p;
}

// A no_proxy list ("*", host names and domains, an optional leading dot) against a host.
bool bypasses(std::string_view list, std::string host) {
  host = base::ascii_lower(host);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.ends_with('.')) host.pop_back();
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string entry = base::ascii_lower(base::trim_back(base::trim_front(list.substr(0, comma), " \t"), " \t"));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry == "*") return true;
    while (entry.starts_with('.')) entry.erase(0, 1);
    if (entry.ends_with('.')) entry.pop_back();
    if (entry.empty()) continue;
    // The entry "example.com" matches itself and "api.example.com", but not "badexample.com",
    // since a dot must stand before the suffix.
    if (host == entry ||
        (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.'))
      return true;
  }
  return false;
}

}  // namespace

std::string chosen_proxy(const std::optional<std::string>& proxy, const std::optional<std::string>& no_proxy,
                         std::string_view scheme, std::string_view host) {
  // A request proxy that is present but empty means a direct connection, with no look at the
  // environment.
  std::string chosen = proxy ? *proxy : env_proxy(scheme);
  std::string bypass = proxy ? no_proxy.value_or("") : env_value("no_proxy", "NO_PROXY");
  if (!chosen.empty() && bypasses(bypass, std::string(host))) chosen.clear();
  return chosen;
}

}  // namespace framework::net::internal
