#include "framework/gtk/internal/asset_scheme.h"

#include "base/panic_barrier.h"
#include "framework/gtk/internal/scheme_response.h"

namespace framework::gtk::internal {
namespace {

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  const Assets& assets = *static_cast<Assets*>(data);
  base::guard_os_callback("asset-protocol", [&] {
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    std::string_view prefix = kOrigin;
    std::string path = uri.starts_with(prefix) ? std::string(uri.substr(prefix.size())) : "/";
    if (path.empty()) path = "/";
    AssetResponse r = assets ? assets(path) : AssetResponse{};
    Headers headers;
    if (r.content_security_policy) headers.emplace_back("Content-Security-Policy", *r.content_security_policy);
    finish(request, r.status, r.content_type, headers, body_of(std::move(r.body)));
  });
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, Assets assets) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "ambrel");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ambrel");
  webkit_web_context_register_uri_scheme(context, "ambrel", on_asset_request, new Assets(std::move(assets)),
                                         [](gpointer p) { delete static_cast<Assets*>(p); });
}

}  // namespace framework::gtk::internal
