// Which targets a proxy or a probe may reach, and the probe itself.
#include <nlohmann/json.hpp>

#include "base/net_address.h"
#include "framework/plugins/http_client.h"
#include "preview_inspect/internal/header_policy.h"
#include "preview_inspect/inspect_proxy.h"

namespace preview_inspect {

base::Result<std::vector<web_fetch::SocketAddress>> check_preview_host(const base::Url& url,
                                                                       const web_fetch::Resolver& resolver) {
  auto addresses = web_fetch::private_addresses(url, resolver);
  if (addresses) return *std::move(addresses);
  using Kind = web_fetch::AddressRefusalKind;
  switch (addresses.error().kind) {
    case Kind::NoHost: return std::unexpected("Vorschau-URL ohne Host.");
    case Kind::NoPort: return std::unexpected("Vorschau-Port konnte nicht ermittelt werden.");
    case Kind::Public: return std::unexpected("previewHostPublic");
    case Kind::NotThisDevice:
      return std::unexpected("„" + url.host.value_or("") + "“ zeigt nicht auf dieses Gerät und wird nicht angezeigt.");
    case Kind::ResolveFailed:
    case Kind::NoAddress:
    case Kind::Unspecified: break;
  }
  return std::unexpected("previewHostUnresolved");
}

base::Result<CheckedTarget> check_target(std::string_view target, const web_fetch::Resolver& resolver) {
  auto url = base::Url::parse(target);
  if (!url) return std::unexpected("Ungültige Vorschau-URL.");
  if (url->scheme != "http" && url->scheme != "https") {
    return std::unexpected("Nur http/https-Vorschau-URLs können inspiziert werden.");
  }
  if (!url->host) return std::unexpected("Vorschau-URL ohne Host.");
  ASSIGN_OR_RETURN(auto origin, origin_of_url(*url));
  const auto port = url->port ? url->port : base::default_port(url->scheme);
  if (!port) return std::unexpected("Vorschau-Port konnte nicht ermittelt werden.");
  CheckedTarget checked{.url = *url, .origin = std::move(origin), .resolved = std::nullopt};
  const bool loopback = base::is_loopback_host(*url->host);
  if (!loopback) {
    ASSIGN_OR_RETURN(auto addresses, check_preview_host(*url, resolver));
    checked.resolved = std::move(addresses);
  }
  const std::vector<web_fetch::SocketAddress> none;
  if (names_own_preview(loopback, *port, checked.resolved ? *checked.resolved : none)) {
    return std::unexpected("previewHostOwnPort");
  }
  return checked;
}

std::string probe_json(const ProbeOutcome& outcome) {
  nlohmann::json out = nlohmann::json::object();
  if (outcome.unreachable) {
    out["unreachable"] = true;
  } else {
    out["status"] = outcome.status;
    if (outcome.auth_required) out["authRequired"] = true;
  }
  return out.dump();
}

base::Result<ProbeOutcome> probe_blocking(std::string_view url, const std::optional<web_fetch::SocketAddress>& pinned,
                                          bool network) {
  auto parsed = base::Url::parse(url);
  if (!parsed) return std::unexpected("Ungültige Vorschau-URL.");
  framework::net::Request request;
  request.url = std::string(url);
  request.max_redirections = 0;
  request.proxy = "";
  request.connect_timeout = std::chrono::seconds(5);
  request.timeout = std::chrono::seconds(10);
  std::string host = parsed->host.value_or("");
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (pinned && !base::parse_ip_literal(host)) request.resolve_to = base::ip_text(pinned->ip);
  auto response = framework::net::fetch_response(std::move(request), framework::net::BodyLimit{});
  if (!response) {
    // Only a request the client would not even make is an error; every failure on the way is
    // an upstream that does not answer.
    if (response.error().step == framework::net::FetchStep::Start) return std::unexpected(response.error().text);
    return ProbeOutcome{.unreachable = true};
  }
  const auto status = static_cast<std::uint16_t>(response->head.status);
  const bool challenge = status == 401 || status == 407;
  return ProbeOutcome{.status = status,
                      .auth_required = network && challenge && offers_browser_auth(response->head.headers)};
}

}  // namespace preview_inspect
