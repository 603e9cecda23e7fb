/*
 * Answers requests for the application's own URL scheme from a lookup function, adding one more
 * allowed connection source to the content security policy on the way out. register_asset_scheme
 * hands the lookup and the optional source to WebKit, which passes them back to on_asset_request
 * with each request. The policy is rewritten only when the response has one and a source was
 * given.
 */
#include "framework/gtk/internal/asset_scheme.h"

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/panic_barrier.h"
#include "base/trim.h"
#include "framework/gtk/internal/scheme_response.h"

namespace framework::gtk::internal {
namespace {

struct Served {
  Assets assets;
  std::optional<std::string> connect_source;
};

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  const Served& served = *static_cast<Served*>(data);
  base::guard_os_callback("asset-protocol", [&] {
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    std::string_view prefix = kOrigin;
    // A URI outside kOrigin, or one that ends right after it, is looked up as "/".
    std::string path = uri.starts_with(prefix) ? std::string(uri.substr(prefix.size())) : "/";
    if (path.empty()) path = "/";
    AssetResponse r = served.assets ? served.assets(path) : AssetResponse{};
    Headers headers;
    if (r.content_security_policy) {
      headers.emplace_back("Content-Security-Policy",
                           served.connect_source
                               ? with_connect_source(*r.content_security_policy, *served.connect_source)
                               : *r.content_security_policy);
    }
    finish(request, r.status, r.content_type, headers, body_of(std::move(r.body)));
  });
}

// The directive named `name` in `policy`: where its text begins and ends; nothing when absent.
std::optional<std::pair<std::size_t, std::size_t>> directive(std::string_view policy, std::string_view name) {
  for (std::size_t at = 0; at <= policy.size();) {
    std::size_t end = policy.find(';', at);
    if (end == std::string_view::npos) end = policy.size();
    const std::string_view text = base::trim_ascii_space(policy.substr(at, end - at));
    if (text.empty()) {
      at = end + 1;
      continue;
    }
    const std::string_view first = text.substr(0, text.find_first_of(" \t"));
    if (base::ascii_iequals(first, name)) {
      // The trimmed view still points into policy's buffer, so the pointer difference is its
      // offset: in "a; b c" the directive b runs from 3 to 6.
      const std::size_t begin = std::size_t(text.data() - policy.data());
      return std::pair{begin, begin + text.size()};
    }
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

// Without connect-src a browser applies default-src to connections, so a new connect-src has to
// repeat those sources or they would stop counting. A policy with neither directive is returned
// unchanged.
std::string with_connect_source(std::string_view policy, std::string_view source) {
  std::string out(policy);
  if (auto connect = directive(policy, "connect-src")) {
    out.insert(connect->second, " " + std::string(source));
  } else if (auto fallback = directive(policy, "default-src")) {
    // 11 is the length of "default-src", so the slice keeps its leading space: "default-src
    // 'self'" with source X gains "; connect-src 'self' X".
    const std::string_view sources = policy.substr(fallback->first + 11, fallback->second - fallback->first - 11);
    out += fmt::format("; connect-src{} {}", sources, source);
  }
  return out;
}

void register_asset_scheme(WebKitWebContext* context, Assets assets, std::optional<std::string> connect_source) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "ambrel");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ambrel");
  // WebKit holds the Served object from here on and frees it through the last callback, so
  // on_asset_request can use it without owning it.
  webkit_web_context_register_uri_scheme(context, "ambrel", on_asset_request,
                                         new Served{std::move(assets), std::move(connect_source)},
                                         [](gpointer p) { delete static_cast<Served*>(p); });
}

}  // namespace framework::gtk::internal
