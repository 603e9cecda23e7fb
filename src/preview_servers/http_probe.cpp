/*
 * Checks that an address points at this machine, asks it once over HTTP and reports the outcome as
 * JSON. loopback_http_url is the gate: probe_http does not check the host itself, so its URL
 * should come from there. Every outcome ends up as either a status or an error text, which
 * probe_result_json writes out.
 */
#include "preview_servers/http_probe.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/net_address.h"
#include "base/utf8.h"
#include "framework/plugins/http_client.h"

namespace preview_servers {

base::Result<base::Url> loopback_http_url(std::string_view text) {
  auto url = base::Url::parse(base::trim_unicode_white_space(text));
  if (!url) return base::fail("Not a valid URL: " + url.error());
  if (url->scheme != "http" && url->scheme != "https")
    return base::fail("Only http:// and https:// addresses can be waited for.");
  if (!base::is_loopback_host(url->host.value_or("")))
    return base::fail("Only addresses on this machine (localhost, 127.0.0.1, ::1) can be waited for.");
  return url;
}

HttpProbeResult probe_http(const base::Url& url) {
  framework::net::Request request;
  request.url = url.href();
  request.proxy = "";
  // A redirect could lead away from the host that was checked, so none is followed.
  request.max_redirections = 0;
  request.insecure_tls = true;
  request.connect_timeout = std::chrono::seconds(1);
  request.timeout = std::chrono::seconds(5);
  request.headers = {{"User-Agent", "Ambrel-Preview"}};
  // Limit 0: the connection is dropped right after the head.
  auto got = framework::net::fetch_response(std::move(request), framework::net::BodyLimit{0});
  // Whatever the status, an error code such as 404 or 500 included, it counts as an answer.
  if (got) return {.status = static_cast<std::uint16_t>(got->head.status)};
  using framework::net::FailureKind;
  switch (got.error().kind) {
    case FailureKind::TimedOut: return {.error = "No answer in time."};
    case FailureKind::NoConnection: return {.error = "Nothing accepts connections on that address yet."};
    case FailureKind::Other: break;
  }
  if (got.error().step == framework::net::FetchStep::Start)
    return {.error = "The request could not be prepared: " + got.error().text};
  return {.error = got.error().text};
}

std::string probe_result_json(const HttpProbeResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (result.status) out["status"] = *result.status;
  if (result.error) out["error"] = *result.error;
  // Error texts may hold bytes that are not valid UTF-8; the replace handler substitutes them,
  // where the default would make dump throw.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace preview_servers
