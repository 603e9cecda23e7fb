#pragma once
// What the inspecting proxy lets through in either direction: which request headers reach the
// upstream and in which form, which answer headers reach the page, which authentication headers
// pass, and the proxy's own error replies. `strict` is true for a network proxy (pinned to a
// private address, with a cookie jar), false for a loopback one (a development server here).
// No header whose name is not a token or whose value holds CR, LF or NUL is ever written.
//
// Thread-safety: pure functions.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "framework/plugins/http_client.h"  // Headers
#include "framework/plugins/http_server.h"  // ServerResponse

namespace preview_inspect {

inline constexpr std::string_view kProxyErrorHeader = "X-Zorv-Preview-Proxy-Error";
inline constexpr std::string_view kAuthRefusalMessage =
    "Der Server verlangt eine HTTP-Anmeldung. Die Vorschau unterstützt das nicht, öffne die Seite im Browser. / The "
    "server asks for HTTP authentication, which the preview does not support. Open the page in your browser.";

// Basic, Digest, NTLM or Negotiate, any case.
[[nodiscard]] bool is_browser_auth_scheme(std::string_view scheme);
// One WWW-Authenticate or Proxy-Authenticate value offers one of those schemes.
[[nodiscard]] bool challenge_offers_browser_auth(std::string_view value);
// Some challenge header of an upstream answer offers one of those schemes.
[[nodiscard]] bool offers_browser_auth(const framework::net::Headers& headers);
// `lower_name` already lower-cased.
[[nodiscard]] bool keeps_auth_header(std::string_view lower_name, std::string_view value, bool strict);

// One header of the page's request as it goes upstream (name as received), or none.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> forwarded_request_header(std::string_view name,
                                                                                          std::string_view value,
                                                                                          bool strict,
                                                                                          std::string_view origin);

// Whether an upstream answer's body goes out as received (its Content-Encoding then stays) or
// was decoded by us.
enum class BodyBytes { AsReceived, Decoded };

// The upstream answer's headers as the page gets them, in order. `location` maps each Location
// value (none drops it); with `strict` Referrer-Policy same-origin and Cache-Control no-store end
// the list.
[[nodiscard]] framework::net::Headers passed_response_headers(
    const framework::net::Headers& upstream, bool strict, BodyBytes body,
    const std::function<std::optional<std::string>(std::string_view)>& location);

// The raw-head forms, for relayed heads held as text.
[[nodiscard]] std::string without_browser_auth(std::string_view head);
[[nodiscard]] std::string with_clean_referer(std::string_view head);

// The proxy's own reply: plain UTF-8 text, marked as ours, never stored.
[[nodiscard]] framework::net::ServerResponse proxy_error_response(std::uint16_t status, std::string_view message);

}  // namespace preview_inspect
