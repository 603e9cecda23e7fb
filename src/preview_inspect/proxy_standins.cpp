// Stand-ins until the forwarding, relays, jar and window land.
#include "framework/plugins/http_server.h"
#include "preview_inspect/internal/proxy_dispatch.h"
#include "preview_inspect/internal/proxy_parts.h"
#include "preview_inspect/internal/proxy_record.h"

namespace inspect_proxy {

void close_window_of(framework::App&, std::uint16_t) {}

void serve_proxy_loop(ForwardInputs inputs) {
  while (auto exchange = inputs.server->next()) {
  }
}


}  // namespace inspect_proxy

#include "base/ascii.h"
#include "base/utf8.h"
#include "preview_inspect/internal/proxy_admission.h"

namespace inspect_proxy {

Admission admit_request(bool strict, std::string_view method, std::optional<std::string_view> site,
                        std::optional<std::string_view> mode, std::optional<std::string_view> dest,
                        bool token_admitted) {
  if (!strict) return Admission::Admitted;
  if (!site) return Admission::NoFetchMetadata;
  const auto value = base::trim_unicode_white_space(*site);
  const auto by_token = token_admitted ? Admission::AdmittedByNavToken : Admission::Refused;
  if (value.empty()) return Admission::Refused;
  if (base::ascii_iequals(value, "same-origin")) return Admission::Admitted;
  if (base::ascii_iequals(value, "none")) return by_token;
  if (base::ascii_iequals(value, "cross-site")) {
    const bool navigates = method == "GET" && mode && base::ascii_iequals(base::trim_unicode_white_space(*mode), "navigate");
    const auto d = dest ? base::trim_unicode_white_space(*dest) : std::string_view("document");
    if (navigates && (base::ascii_iequals(d, "document") || base::ascii_iequals(d, "iframe"))) return by_token;
  }
  return Admission::Refused;
}

std::string proxied_url(std::uint16_t front_port, std::string_view path_and_query,
                        const std::optional<std::string>& token) {
  const std::string base = "http://127.0.0.1:" + std::to_string(front_port);
  if (!token) return base + std::string(path_and_query);
  return base + append_nav_token(strip_nav_token(path_and_query).first, *token);
}

}  // namespace inspect_proxy
