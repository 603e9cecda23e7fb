/*
 * Asks GIO which proxies apply to a URL, keeps only the first answer, rewritten where needed, and
 * adds the environment's bypass list when that answer is a proxy.
 */
#include "platform/proxies/proxies.h"

#include <gio/gio.h>

#include <cstdlib>

namespace platform::proxies {

std::optional<std::string> first_proxy(const std::vector<std::string>& answers) {
  if (answers.empty() || answers.front() == "direct://") return std::nullopt;
  const std::string& first = answers.front();
  if (first.starts_with("socks://")) return "socks5h://" + first.substr(8);
  return first;
}

// A null answer list returns both fields absent. An empty no_proxy counts as unset, so NO_PROXY is
// then tried.
Resolution system_proxy_for(std::string_view url) {
  Resolution out;
  GProxyResolver* resolver = g_proxy_resolver_get_default();  // owned by GIO
  g_autoptr(GError) error = nullptr;
  g_auto(GStrv) answers = g_proxy_resolver_lookup(resolver, std::string(url).c_str(), nullptr, &error);
  if (!answers) return out;
  std::vector<std::string> list;
  for (gchar** a = answers; *a; ++a) list.emplace_back(*a);
  out.proxy_url = first_proxy(list);
  if (out.proxy_url) {
    const char* bypass = std::getenv("no_proxy");
    if (!bypass || !*bypass) bypass = std::getenv("NO_PROXY");
    if (bypass && *bypass) out.no_proxy = bypass;
  }
  return out;
}

}  // namespace platform::proxies
